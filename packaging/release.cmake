# The release: its date, read from NEWS.md, and all that follows from that
# date and from the version in project(): the man page, the Debian changelog
# and copyright, the install rules, and the Debian package and the source
# tarball that CPack makes (`--target package`, `--target package_source`).

set(news ${PROJECT_SOURCE_DIR}/NEWS.md)
set(generated ${PROJECT_BINARY_DIR}/release)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${news} ${PROJECT_SOURCE_DIR}/LICENSE)

# Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
function(biggest_days_since_epoch out year month day)
    set(y ${year})
    if(month LESS_EQUAL 2)
        math(EXPR y "${year} - 1")
    endif()
    math(EXPR shifted_month "(${month} + 9) % 12")
    math(EXPR day_of_year "(153 * ${shifted_month} + 2) / 5 + ${day} - 1")
    math(EXPR days "${y} * 365 + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${day_of_year} - 719468")
    set(${out} ${days} PARENT_SCOPE)
endfunction()

# A time as Debian's changelog writes it, from the two-digit month and day
# and a second of that day below 60: "Mon, 21 Dec 2026 00:00:00 +0000".
function(biggest_changelog_date out year month day second)
    biggest_days_since_epoch(days ${year} ${month} ${day})
    math(EXPR weekday "(${days} + 4) % 7")
    math(EXPR month_index "${month} - 1")
    set(weekdays Sun Mon Tue Wed Thu Fri Sat)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(GET weekdays ${weekday} weekday_name)
    list(GET months ${month_index} month_name)
    if(second GREATER 59)
        message(FATAL_ERROR "NEWS.md: more than 60 releases on ${year}-${month}-${day}")
    endif()
    if(second LESS 10)
        set(second 0${second})
    endif()
    set(${out} "${weekday_name}, ${day} ${month_name} ${year} 00:00:${second} +0000" PARENT_SCOPE)
endfunction()

# Writes `content` to `path` only when it differs, so that what is made from
# the file is not rebuilt on every configure.
function(biggest_write_if_changed path content)
    if(EXISTS ${path})
        file(READ ${path} old)
        if(old STREQUAL content)
            return()
        endif()
    endif()
    file(WRITE ${path} "${content}")
endfunction()

set(BIGGEST_MAINTAINER "The biggest authors <maintainers@biggest.invalid>")

# Appends to the variable `changelog` one Debian changelog entry, whose
# `items` are its "  * " lines.
function(biggest_append_changelog_entry changelog version distribution year month day second items)
    biggest_changelog_date(date ${year} ${month} ${day} ${second})
    set(text "${${changelog}}")
    if(NOT text STREQUAL "")
        string(APPEND text "\n")
    endif()
    string(APPEND text "${PROJECT_NAME} (${version}) ${distribution}; urgency=medium\n\n"
                       "${items}\n -- ${BIGGEST_MAINTAINER}  ${date}\n")
    set(${changelog} "${text}" PARENT_SCOPE)
endfunction()

# NEWS.md: "## VERSION (YYYY-MM-DD)" heads each release, newest first, and
# its "- " items, with their indented continuation lines, become the Debian
# changelog's "  * " items. Entries for versions newer than project()'s are
# left out, as they are not in this build.
#
# A release's time is the start of its day, and one second later for each
# earlier release of the same day, so that each changelog entry is newer
# than the one before it, as Debian's changelog must be.
file(STRINGS ${news} news_lines)
set(heading_regex [[^## ([^ ]+) \(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\)$]])
set(later_days) # the day of each heading that the loop has yet to reach
foreach(line IN LISTS news_lines)
    if(line MATCHES "${heading_regex}")
        list(APPEND later_days "${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4}")
    endif()
endforeach()
set(debian_changelog "")
set(newest_date "")   # of the newest entry that this build holds
set(release_date "")  # of project()'s version
set(entry_version "") # of the entry being read, when this build holds it
foreach(line IN LISTS news_lines)
    if(line MATCHES "${heading_regex}")
        set(heading_version ${CMAKE_MATCH_1})
        set(heading_day ${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4})
        list(REMOVE_AT later_days 0)
        set(earlier_that_day ${later_days})
        list(FILTER earlier_that_day INCLUDE REGEX "^${heading_day}$")
        list(LENGTH earlier_that_day second)
        set(heading_date ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} ${second})
        if(NOT entry_version STREQUAL "")
            biggest_append_changelog_entry(debian_changelog ${entry_version} unstable
                                           ${entry_date} "${entry_items}")
        endif()
        list(GET heading_date 1 month)
        list(GET heading_date 2 day)
        if(month LESS 1 OR month GREATER 12 OR day LESS 1 OR day GREATER 31)
            message(FATAL_ERROR "NEWS.md: ${heading_version} has no such date: ${line}")
        endif()
        set(entry_version "")
        if(heading_version VERSION_LESS_EQUAL PROJECT_VERSION)
            if(heading_version VERSION_EQUAL PROJECT_VERSION)
                set(release_date ${heading_date})
            endif()
            if(newest_date STREQUAL "")
                set(newest_date ${heading_date})
            endif()
            set(entry_version ${heading_version})
            set(entry_date ${heading_date})
            set(entry_items "")
        endif()
    elseif(NOT entry_version STREQUAL "")
        if(line MATCHES "^- (.*)$")
            string(APPEND entry_items "  * ${CMAKE_MATCH_1}\n")
        elseif(line MATCHES "^  +(.*)$")
            string(APPEND entry_items "    ${CMAKE_MATCH_1}\n")
        elseif(NOT line STREQUAL "")
            message(FATAL_ERROR "NEWS.md: in the entry for ${entry_version}, a line that is "
                                "neither an item (\"- \") nor its continuation (indented): ${line}")
        endif()
    endif()
endforeach()
if(NOT entry_version STREQUAL "")
    biggest_append_changelog_entry(debian_changelog ${entry_version} unstable
                                   ${entry_date} "${entry_items}")
endif()
if(newest_date STREQUAL "")
    message(FATAL_ERROR "NEWS.md has no entry headed \"## VERSION (YYYY-MM-DD)\" "
                        "for ${PROJECT_VERSION} or an earlier version")
endif()
if(release_date STREQUAL "")
    # A version bumped in project() before its entry is written: the build
    # still works, dated as the newest release before it, and its changelog
    # says so in an entry above those of every release.
    list(SUBLIST newest_date 0 3 newest)
    list(JOIN newest "-" newest)
    message(WARNING "NEWS.md has no entry for ${PROJECT_VERSION}: dating this build ${newest}, "
                    "as the newest entry before it, and marking it unreleased")
    list(POP_BACK newest_date second)
    math(EXPR second "${second} + 1")
    set(release_date ${newest_date} ${second})
    set(unreleased "")
    biggest_append_changelog_entry(unreleased ${PROJECT_VERSION} UNRELEASED ${release_date}
        "  * Not released yet: NEWS.md has no entry for ${PROJECT_VERSION}.\n")
    set(debian_changelog "${unreleased}\n${debian_changelog}")
endif()
list(SUBLIST release_date 0 3 release_day)
list(JOIN release_day "-" BIGGEST_RELEASE_DATE)
list(GET release_date 3 release_second)
biggest_days_since_epoch(release_days ${release_date})
math(EXPR BIGGEST_RELEASE_EPOCH "${release_days} * 86400 + ${release_second}")
biggest_write_if_changed(${generated}/changelog "${debian_changelog}")

# The machine-readable copyright file, made from LICENSE: its copyright line
# and, as the text of the Expat license, everything after that line.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
set(copyright_holder "")
set(license_text "")
foreach(line IN LISTS license_lines)
    if(copyright_holder STREQUAL "")
        if(line MATCHES [[^Copyright \(c\) (.+)$]])
            set(copyright_holder ${CMAKE_MATCH_1})
        endif()
    elseif(line STREQUAL "")
        if(NOT license_text STREQUAL "")
            string(APPEND license_text " .\n")
        endif()
    else()
        string(APPEND license_text " ${line}\n")
    endif()
endforeach()
if(copyright_holder STREQUAL "" OR license_text STREQUAL "")
    message(FATAL_ERROR "LICENSE: no \"Copyright (c) YEAR HOLDER\" line followed by the license text")
endif()
string(CONCAT copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: ${PROJECT_NAME}\n"
    "\n"
    "Files: *\n"
    "Copyright: ${copyright_holder}\n"
    "License: Expat\n"
    "${license_text}")
biggest_write_if_changed(${generated}/copyright "${copyright}")

set(BIGGEST_MAN_PAGE ${generated}/biggest.1)
configure_file(${PROJECT_SOURCE_DIR}/doc/biggest.1.in ${BIGGEST_MAN_PAGE} @ONLY)

# Man page and changelog compressed as Debian wants them: gzip -9, and -n to
# keep the name and time of the uncompressed file out of the result.
find_program(GZIP gzip REQUIRED)
set(compressed)
foreach(name IN ITEMS biggest.1 changelog)
    add_custom_command(
        OUTPUT ${generated}/gz/${name}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${generated}/${name} ${generated}/gz/${name}
        COMMAND ${GZIP} -9nf ${generated}/gz/${name}
        DEPENDS ${generated}/${name}
        COMMENT "Compressing ${name}"
        VERBATIM)
    list(APPEND compressed ${generated}/gz/${name}.gz)
endforeach()
add_custom_target(compressed_documents ALL DEPENDS ${compressed})

include(GNUInstallDirs)
install(TARGETS biggest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${generated}/gz/biggest.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
# What only the Debian package holds.
install(FILES ${generated}/copyright ${generated}/gz/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
if(BIGGEST_LINKAGE STREQUAL "static-pie")
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${PROJECT_NAME}
        COMPONENT debian EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_CONTACT ${BIGGEST_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "biggest picks the largest of three fixed signed 32-bit integers, 21, and\n"
    "writes it and a line feed to standard output. It reads no arguments,\n"
    "environment or input. When its output cannot be written, or the file\n"
    "system refuses it at close, it says so on standard error and exits 1.")
if(BIGGEST_LINKAGE STREQUAL "static-pie")
    string(APPEND CPACK_PACKAGE_DESCRIPTION
        "\n\nIt is linked statically as a position-independent executable, so that\n"
        "it starts in fewer instructions than /bin/true.")
elseif(BIGGEST_LINKAGE STREQUAL "static-runtimes")
    string(APPEND CPACK_PACKAGE_DESCRIPTION
        "\n\nIts C++ runtime is linked in, so that it starts by loading the C\n"
        "library alone.")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL program debian)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package is for the machine that biggest is built for, which in a cross
# build is not this one: its Debian architecture, from the compiler's
# multiarch triplet.
find_program(DPKG_ARCHITECTURE dpkg-architecture)
set(deb_architecture "")
if(DPKG_ARCHITECTURE AND CMAKE_CXX_LIBRARY_ARCHITECTURE)
    # dpkg-architecture warns that this machine's C compiler is not for that
    # triplet; that is the point.
    execute_process(
        COMMAND ${DPKG_ARCHITECTURE} --host-type ${CMAKE_CXX_LIBRARY_ARCHITECTURE}
                --query DEB_HOST_ARCH
        OUTPUT_VARIABLE deb_architecture OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
endif()
if(deb_architecture STREQUAL "" AND NOT CMAKE_CROSSCOMPILING)
    execute_process(
        COMMAND dpkg --print-architecture
        OUTPUT_VARIABLE deb_architecture OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_architecture})
set(CPACK_BIGGEST_TARGET ${CMAKE_CXX_LIBRARY_ARCHITECTURE})

# What the finishing step needs to strip biggest as Debian does and to read
# its relationships: Built-Using from the link map's static archives, and,
# when it is linked to glibc, Depends from the glibc versions it needs.
set(CPACK_BIGGEST_LINKAGE ${BIGGEST_LINKAGE})
set(CPACK_BIGGEST_CROSSCOMPILING ${CMAKE_CROSSCOMPILING})
set(CPACK_BIGGEST_LINK_MAP ${BIGGEST_LINK_MAP})
set(CPACK_BIGGEST_STRIP ${CMAKE_STRIP})
set(CPACK_BIGGEST_READELF ${CMAKE_READELF})
if(BIGGEST_LINKAGE STREQUAL "dynamic")
    # libstdc++ too: only dpkg-shlibdeps knows its versions, from the
    # installed package of this machine's architecture.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION})
find_package(Git QUIET)
set(CPACK_BIGGEST_GIT ${GIT_EXECUTABLE})
set(CPACK_BIGGEST_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_BIGGEST_SOURCE_STAGE ${PROJECT_BINARY_DIR}/release/source)
set(CPACK_SOURCE_INSTALLED_DIRECTORIES "${CPACK_BIGGEST_SOURCE_STAGE}/${CPACK_SOURCE_PACKAGE_FILE_NAME};/")

set(CPACK_BIGGEST_RELEASE_EPOCH ${BIGGEST_RELEASE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/stage_source.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/finish_package.cmake)
include(CPack)
