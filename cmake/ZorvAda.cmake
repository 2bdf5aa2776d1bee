# WHATWG URL parsing comes from the ada library. Its source ships in the
# ada-url source distribution on PyPI: fetched into build/_deps at
# configure time and compiled by the including project as the static library
# zorv_ada, never kept in the repository. Shared by every build tree of the
# checkout (main, sanitizers, fuzz, bench): fetched once.
set(ZORV_ADA_URL_VERSION "1.15.3" CACHE STRING
    "ada-url source distribution that carries ada.cpp (1.15.3 carries ada 2.9.2, the parser of Node 20)")
set(ZORV_ADA_DIR "" CACHE PATH "A folder holding ada.cpp and ada.h (skips the download)")
if(NOT ZORV_ADA_DIR)
  get_filename_component(ada_top ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  set(ada_root ${ada_top}/build/_deps/ada-url-${ZORV_ADA_URL_VERSION})
  set(ZORV_ADA_DIR ${ada_root}/ada_url-${ZORV_ADA_URL_VERSION}/ada_url)
  if(NOT EXISTS ${ZORV_ADA_DIR}/ada.cpp)
    if(Python_EXECUTABLE)
      set(ada_python ${Python_EXECUTABLE})
    else()
      find_package(Python3 REQUIRED COMPONENTS Interpreter)
      set(ada_python ${Python3_EXECUTABLE})
    endif()
    message(STATUS "Fetching the ada-url ${ZORV_ADA_URL_VERSION} source distribution")
    # Only ada-url itself as source: pip prepares its metadata, and its build
    # requirements come as wheels (":all:" would build each from source).
    # An isolated build environment has pip as a build requirement.
    execute_process(
      COMMAND ${ada_python} -m pip download --quiet --disable-pip-version-check
              --no-binary ada-url --no-deps --dest ${ada_root}/dist ada-url==${ZORV_ADA_URL_VERSION}
      RESULT_VARIABLE ada_rc OUTPUT_VARIABLE ada_out ERROR_VARIABLE ada_out)
    file(GLOB ada_sdist ${ada_root}/dist/ada_url-${ZORV_ADA_URL_VERSION}.tar.gz)
    if(NOT ada_rc EQUAL 0 OR NOT ada_sdist)
      message(FATAL_ERROR "Could not fetch the ada-url source distribution from PyPI "
                          "(set ZORV_ADA_DIR to a folder holding ada.cpp and ada.h):\n${ada_out}")
    endif()
    file(ARCHIVE_EXTRACT INPUT ${ada_sdist} DESTINATION ${ada_root})
    if(NOT EXISTS ${ZORV_ADA_DIR}/ada.cpp)
      message(FATAL_ERROR "ada.cpp is not where expected in ${ada_sdist}")
    endif()
  endif()
endif()
add_library(zorv_ada STATIC ${ZORV_ADA_DIR}/ada.cpp)
target_include_directories(zorv_ada SYSTEM PUBLIC ${ZORV_ADA_DIR})
