# Reads the version and the release date from the newest entry of
# debian/changelog (or of the file that `changelog` names), the release
# notes, as plain text: no Debian tool is needed. Sets biggest_version,
# the dotted numbers that the upstream part of the Debian version starts
# with (1.4.0 in 1.4.0, 1.4.0-1, 1.4.0+nmu1, 1.4.0+b1, 2:1.4.0 and
# 1.4.0~deb12+b1), and BIGGEST_RELEASE_DATE, the day of the entry's trailer
# line, as 2026-12-21; and that line's parts, as changelog_weekday, _day,
# _month (1 to 12), _year and _time. That the day is a real one, on the
# weekday written, is tests/changelog_date.cmake's to check, and lintian's.

if(NOT DEFINED changelog)
    set(changelog ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
endif()
file(STRINGS ${changelog} heading LIMIT_COUNT 1)
file(STRINGS ${changelog} trailer REGEX "^ -- " LIMIT_COUNT 1)

if(NOT heading MATCHES "^biggest \\(([^)]*)\\) ")
    message(FATAL_ERROR "debian/changelog: the newest entry does not start \"biggest (VERSION) \": ${heading}")
endif()
set(debian_version "${CMAKE_MATCH_1}")
if(NOT debian_version MATCHES "^([0-9]+:)?([0-9]+(\\.[0-9]+)*)([+~][A-Za-z0-9.+~]*)?(-[A-Za-z0-9.+~]+)?$")
    message(FATAL_ERROR "debian/changelog: the newest version, ${debian_version}, does not start "
                        "with a version of the form 1.2.3")
endif()
set(biggest_version ${CMAKE_MATCH_2})

set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
string(CONCAT date_form "  ([A-Z][a-z][a-z]), ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) "
                        "([0-9][0-9]:[0-9][0-9]:[0-9][0-9]) [+-][0-9][0-9][0-9][0-9]$")
if(NOT trailer MATCHES "${date_form}" OR NOT CMAKE_MATCH_3 IN_LIST months)
    message(FATAL_ERROR "debian/changelog: ${debian_version} is not dated in the form "
                        "\"Mon, 21 Dec 2026 07:00:00 +0000\": ${trailer}")
endif()
set(changelog_weekday ${CMAKE_MATCH_1})
set(changelog_day ${CMAKE_MATCH_2})
list(FIND months ${CMAKE_MATCH_3} changelog_month)
math(EXPR changelog_month "${changelog_month} + 1")
set(changelog_year ${CMAKE_MATCH_4})
set(changelog_time ${CMAKE_MATCH_5})
# Two digits each: the number plus 100, less its first digit.
math(EXPR day "${changelog_day} + 100")
math(EXPR month "${changelog_month} + 100")
string(SUBSTRING ${day} 1 2 day)
string(SUBSTRING ${month} 1 2 month)
set(BIGGEST_RELEASE_DATE ${changelog_year}-${month}-${day})
