# cpack's last step for each package it has made: makes the package the same
# bytes on every build of the same source, with every file dated at the
# release (from NEWS.md), owned by root, in name order and compressed without
# a timestamp. The Debian package also gets its program stripped as Debian
# strips it, and its Built-Using and Depends fields, which CPack cannot
# write for a cross-built package.

set(epoch ${CPACK_BIGGEST_RELEASE_EPOCH})

# "gcc-12 (= 12.2.0-14+deb12u1), glibc (= 2.36-9+deb12u14)": the Debian source
# packages, at the versions installed on this machine, of the static
# archives that the link map says were linked into biggest. In a cross build
# they are the cross toolchain's (gcc-12-cross, cross-toolchain-base).
function(biggest_built_using out)
    # The map's first part lists each archive member linked in, at the start
    # of a line: "/usr/lib/x86_64-linux-gnu/libc.a(libc-start.o)".
    file(STRINGS ${CPACK_BIGGEST_LINK_MAP} members REGEX [[^/[^ (]+\.a\(]])
    set(archives)
    foreach(member IN LISTS members)
        string(REGEX REPLACE [[\(.*]] "" archive "${member}")
        file(REAL_PATH ${archive} archive)
        list(APPEND archives ${archive})
    endforeach()
    list(REMOVE_DUPLICATES archives)
    set(sources)
    foreach(archive IN LISTS archives)
        execute_process(
            COMMAND dpkg-query --search ${archive}
            OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE not_found)
        if(not_found OR NOT owner MATCHES "^([^ ,]+): ")
            message(FATAL_ERROR "no Debian package holds ${archive}, which is linked into "
                                "biggest, so the package cannot name it in Built-Using")
        endif()
        execute_process(
            COMMAND dpkg-query --show [[--showformat=${source:Package} (= ${source:Version})]]
                    ${CMAKE_MATCH_1}
            OUTPUT_VARIABLE source
            COMMAND_ERROR_IS_FATAL ANY)
        list(APPEND sources ${source})
    endforeach()
    list(REMOVE_DUPLICATES sources)
    list(SORT sources)
    list(JOIN sources ", " built_using)
    set(${out} ${built_using} PARENT_SCOPE)
endfunction()

# "libc6 (>= 2.34)": what `program`, linked to glibc alone, needs of it. That
# is the newest GLIBC_ symbol version it asks for, as dpkg-shlibdeps would
# compute from libc6's symbols file; the target's libc6 need not be
# installed here, nor can it always be beside this machine's.
function(biggest_glibc_depends out program)
    execute_process(
        COMMAND ${CPACK_BIGGEST_READELF} --dynamic --version-info --wide ${program}
        OUTPUT_VARIABLE dynamic
        COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL [=[\(NEEDED\)[^[]*\[[^]]+\]]=] needed "${dynamic}")
    foreach(library IN LISTS needed)
        string(REGEX REPLACE [=[.*\[(.+)\]]=] [[\1]] library "${library}")
        if(NOT library MATCHES [[^(libc\.so\.6|libm\.so\.6|ld[-a-z0-9_]*\.so\.[0-9]+)$]])
            message(FATAL_ERROR "biggest needs ${library}, which is not glibc's; "
                                "its Depends cannot be read from glibc's versions")
        endif()
    endforeach()
    string(REGEX MATCHALL [[Name: GLIBC_[0-9.]+]] versions "${dynamic}")
    set(newest 0)
    foreach(version IN LISTS versions)
        string(REPLACE "Name: GLIBC_" "" version "${version}")
        if(version VERSION_GREATER newest)
            set(newest ${version})
        endif()
    endforeach()
    if(newest VERSION_EQUAL 0)
        message(FATAL_ERROR "biggest asks for no GLIBC_ version: ${dynamic}")
    endif()
    set(${out} "libc6 (>= ${newest})" PARENT_SCOPE)
endfunction()

# Adds `field: value` to the control file in `tree`, before its description.
function(biggest_add_control_field tree field value)
    file(READ ${tree}/DEBIAN/control control)
    string(REPLACE "\nDescription:" "\n${field}: ${value}\nDescription:" control "${control}")
    file(WRITE ${tree}/DEBIAN/control "${control}")
endfunction()

function(biggest_finish_deb package)
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)

    # Stripped as Debian's dh_strip strips a program, which also drops the
    # compiler's version strings (.comment); then the checksums are made anew.
    set(program ${tree}/usr/bin/biggest)
    execute_process(
        COMMAND ${CPACK_BIGGEST_STRIP} --remove-section=.comment --remove-section=.note ${program}
        COMMAND_ERROR_IS_FATAL ANY)
    execute_process(
        COMMAND find . -path ./DEBIAN -prune -o -type f -printf "%P\\0"
        COMMAND sort --zero-terminated
        COMMAND xargs --null md5sum
        WORKING_DIRECTORY ${tree}
        OUTPUT_FILE ${tree}/DEBIAN/md5sums
        COMMAND_ERROR_IS_FATAL ANY)

    if(CPACK_BIGGEST_LINKAGE STREQUAL "static-runtimes")
        biggest_glibc_depends(depends ${program})
        biggest_add_control_field(${tree} Depends "${depends}")
    endif()
    biggest_built_using(built_using)
    if(NOT built_using STREQUAL "")
        biggest_add_control_field(${tree} Built-Using "${built_using}")
    endif()
    execute_process(
        COMMAND chmod -R u=rwX,go=rX ${tree}
        COMMAND_ERROR_IS_FATAL ANY)
    execute_process(
        COMMAND find ${tree} -exec touch --no-dereference --date=@${epoch} {} +
        COMMAND_ERROR_IS_FATAL ANY)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch}
                dpkg-deb --root-owner-group -Zxz --threads-max=1 --build ${tree} ${package}
        OUTPUT_QUIET
        COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endfunction()

function(biggest_finish_tarball package)
    execute_process(
        COMMAND tar --create --file=- --directory=${CPACK_BIGGEST_SOURCE_STAGE}
                --sort=name --format=gnu --mtime=@${epoch}
                --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX
                ${CPACK_PACKAGE_FILE_NAME}
        COMMAND gzip -9n
        OUTPUT_FILE ${package}
        COMMAND_ERROR_IS_FATAL ANY)
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES [[\.deb$]])
        biggest_finish_deb(${package})
    elseif(package MATCHES [[\.tar\.gz$]])
        biggest_finish_tarball(${package})
    else()
        message(FATAL_ERROR "no finishing step for ${package}")
    endif()
endforeach()
