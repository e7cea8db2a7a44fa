# Usage: cmake -DCHANGELOG=FILE -P changelog_date.cmake
# Fails unless the newest entry of the Debian changelog FILE is dated at a
# time that exists, on the weekday written: dpkg would read any other as
# another time, and the packages' files would carry it.
cmake_minimum_required(VERSION 3.25)
set(changelog ${CHANGELOG})
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/changelog.cmake)

# The days from 1970-01-01 to the date as written, by the proleptic
# Gregorian calendar, counted in years that start on 1 March; a day past
# the end of its month counts on into the next.
set(year ${changelog_year})
if(changelog_month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
    math(EXPR month_from_march "${changelog_month} + 9")
else()
    math(EXPR month_from_march "${changelog_month} - 3")
endif()
math(EXPR era "${year} / 400")
math(EXPR year_of_era "${year} - ${era} * 400")
math(EXPR day_of_year "(153 * ${month_from_march} + 2) / 5 + ${changelog_day} - 1")
math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")

# The same local time, written out again from that count.
string(REPLACE ":" ";" hms ${changelog_time})
list(GET hms 0 hours)
list(GET hms 1 minutes)
list(GET hms 2 seconds)
math(EXPR epoch "${days} * 86400 + ${hours} * 3600 + ${minutes} * 60 + ${seconds}")
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
string(TIMESTAMP real "%a %Y-%m-%d %H:%M:%S" UTC)
set(written "${changelog_weekday} ${BIGGEST_RELEASE_DATE} ${changelog_time}")
if(NOT written STREQUAL real)
    string(REGEX REPLACE "^.*>  " "" date "${trailer}")
    message(FATAL_ERROR "changelog: ${debian_version} is dated \"${date}\", which is no real time: "
                        "it would be read as ${real}")
endif()
message(STATUS "changelog: ${debian_version} is dated ${real}, a real time")
