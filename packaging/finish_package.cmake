# cpack's last step for each package it has made: makes the package the same
# bytes on every build of the same source, with every file dated at the
# release (from NEWS.md), owned by root, in name order and compressed without
# a timestamp. The Debian package also gets its Built-Using field, which
# CPack cannot write.

set(epoch ${CPACK_BIGGEST_RELEASE_EPOCH})

# "glibc (= 2.36-9+deb12u14), gcc-12 (= 12.2.0-14+deb12u1)": the Debian source
# packages of the static archives linked into biggest, at the versions
# installed on this machine.
function(biggest_built_using out)
    set(sources)
    foreach(archive IN LISTS CPACK_BIGGEST_LINKED_ARCHIVES)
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

function(biggest_finish_deb package)
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    if(CPACK_BIGGEST_LINKED_ARCHIVES)
        biggest_built_using(built_using)
        file(READ ${tree}/DEBIAN/control control)
        string(REPLACE "\nDescription:" "\nBuilt-Using: ${built_using}\nDescription:" control
                       "${control}")
        file(WRITE ${tree}/DEBIAN/control "${control}")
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
