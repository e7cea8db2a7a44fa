# How a program is linked each way, and which way biggest is: HACKING.md,
# "How biggest is linked", says what each way is and which build takes
# which. Sets `linkage`, and defines biggest_link(TARGET LINKAGE) and
# biggest_check_linkage(LINKAGE RESULT).

# For static-runtimes the C++ runtime is named by hand, libm left out,
# which g++ would add for code that --gc-sections then drops.
set(linkages static-pie static-runtimes dynamic)
set_property(CACHE BIGGEST_LINKAGE PROPERTY STRINGS "" ${linkages})
set(static-pie_options -static-pie LINKER:--gc-sections)
set(static-runtimes_options -pie -nodefaultlibs LINKER:--as-needed LINKER:--gc-sections)
set(static-runtimes_libraries -Wl,-Bstatic -lstdc++ -Wl,-Bdynamic -lgcc -lgcc_eh -lc -lgcc -lgcc_eh)
set(dynamic_options -pie)
if(BIGGEST_LINKER_PACKS_RELOCS)
    list(APPEND static-pie_options LINKER:-z,pack-relative-relocs)
    list(APPEND static-runtimes_options LINKER:-z,pack-relative-relocs)
endif()
function(biggest_link target linkage)
    target_link_options(${target} PRIVATE ${${linkage}_options})
    target_link_libraries(${target} PRIVATE ${${linkage}_libraries})
endfunction()
# Whether biggest itself, main.cpp, links that way here, in `result`.
function(biggest_check_linkage linkage result)
    string(MAKE_C_IDENTIFIER "BIGGEST_LINKS_${linkage}" links)
    if(NOT DEFINED ${links})
        try_compile(${links} SOURCES ${PROJECT_SOURCE_DIR}/main.cpp
            CMAKE_FLAGS -DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}
            COMPILE_DEFINITIONS -fPIE
            LINK_OPTIONS ${${linkage}_options}
            LINK_LIBRARIES ${${linkage}_libraries}
            CXX_STANDARD 17)
        message(STATUS "biggest: main.cpp links ${linkage} here: ${${links}}")
    endif()
    set(${result} ${${links}} PARENT_SCOPE)
endfunction()

# The linkage asked for; or Debug's, dynamic, as sanitizers need; or for
# any other build type the first of these that links here.
set(linkage dynamic)
if(BIGGEST_LINKAGE)
    if(NOT BIGGEST_LINKAGE IN_LIST linkages)
        message(FATAL_ERROR "biggest: BIGGEST_LINKAGE is ${BIGGEST_LINKAGE}, not one of ${linkages}")
    endif()
    biggest_check_linkage(${BIGGEST_LINKAGE} links)
    if(NOT links)
        message(FATAL_ERROR "biggest: this toolchain cannot link biggest as ${BIGGEST_LINKAGE}")
    endif()
    set(linkage ${BIGGEST_LINKAGE})
elseif(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    foreach(candidate IN LISTS linkages)
        biggest_check_linkage(${candidate} links)
        if(links)
            set(linkage ${candidate})
            break()
        endif()
    endforeach()
endif()
message(STATUS "biggest: linking ${linkage}")
