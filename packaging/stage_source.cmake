# Included by cpack before it makes each package. For the Debian package it
# makes sure that the package is labelled with the Debian architecture of
# the machine biggest is built for. For the source tarball it lays out the
# tree to pack: exactly the files that git tracks, as they are in the working
# tree, so that build folders, untracked files and editor back-ups stay out
# whatever their names.

if(CPACK_GENERATOR STREQUAL "DEB")
    if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
        message(FATAL_ERROR "no Debian architecture is known for ${CPACK_BIGGEST_TARGET}, which "
                            "biggest is built for: dpkg-architecture (Debian package dpkg-dev) "
                            "names it")
    endif()
    if(CPACK_BIGGEST_LINKAGE STREQUAL "dynamic" AND CPACK_BIGGEST_CROSSCOMPILING)
        message(FATAL_ERROR "a cross-built biggest linked fully dynamically cannot be packaged: "
                            "only dpkg-shlibdeps knows its libstdc++ versions, and it cannot "
                            "read the cross toolchain's libraries; configure a build that is "
                            "not Debug, or with -DBIGGEST_STATIC_RUNTIMES=ON")
    endif()
    return()
endif()
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
    return()
endif()

set(top ${CPACK_BIGGEST_SOURCE_STAGE}/${CPACK_PACKAGE_FILE_NAME})
file(REMOVE_RECURSE ${CPACK_BIGGEST_SOURCE_STAGE})
file(MAKE_DIRECTORY ${top})

if(NOT CPACK_BIGGEST_GIT)
    message(FATAL_ERROR "the source tarball holds the files that git tracks, and there is no git")
endif()
execute_process(
    COMMAND ${CPACK_BIGGEST_GIT} ls-files --error-unmatch CMakeLists.txt
    WORKING_DIRECTORY ${CPACK_BIGGEST_SOURCE_DIR}
    RESULT_VARIABLE not_tracked
    OUTPUT_QUIET ERROR_QUIET)
if(not_tracked)
    message(FATAL_ERROR "the source tarball holds the files that git tracks, and "
                        "${CPACK_BIGGEST_SOURCE_DIR} is not a git checkout of biggest")
endif()
execute_process(
    COMMAND ${CPACK_BIGGEST_GIT} ls-files -z
    COMMAND tar --create --file=- --no-recursion --null --files-from=-
    COMMAND tar --extract --file=- --directory=${top}
    WORKING_DIRECTORY ${CPACK_BIGGEST_SOURCE_DIR}
    COMMAND_ERROR_IS_FATAL ANY)
