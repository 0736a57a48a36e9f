# Every external dependency is found here, once.
set(Boost_NO_WARN_NEW_VERSIONS ON)
# Boost's version file compares the exact version as text, so it is spelt out.
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS
  system thread chrono log log_setup program_options filesystem iostreams date_time regex atomic)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(RapidJSON REQUIRED)
find_package(ZLIB REQUIRED)
find_package(FlatBuffers CONFIG REQUIRED)
find_program(FLATC_EXECUTABLE flatc REQUIRED)

# yaml-cpp 0.7 exports a plain "yaml-cpp" target.
if(NOT TARGET yaml-cpp::yaml-cpp)
  add_library(yaml-cpp::yaml-cpp INTERFACE IMPORTED)
  target_link_libraries(yaml-cpp::yaml-cpp INTERFACE yaml-cpp)
endif()

# Boost.Log and Asio are used as shared libraries with the platform's defaults.
add_compile_definitions(BOOST_LOG_DYN_LINK BOOST_ALL_DYN_LINK BOOST_ASIO_NO_DEPRECATED)

# RapidJSON throws instead of aborting, everywhere in the project.
add_compile_definitions(RAPIDJSON_HAS_STDSTRING=1)
add_compile_options("SHELL:-include ${PROJECT_SOURCE_DIR}/src/common/RapidJsonAssert.h")

# ThreadSanitizer does not model atomic_thread_fence, which Asio's fenced
# blocks use; GCC says so for every translation unit that runs a handler.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  add_compile_options(-Wno-tsan)
endif()
