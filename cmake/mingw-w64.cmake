# Cross-building for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread model, which std::thread
# needs). TOVRA_WINDOWS_DEPS is the folder scripts/build-windows-host fills with the static C libraries,
# GoogleTest and links to the header-only libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVRA_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TOVRA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only Windows' own DLLs at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

if(TOVRA_WINDOWS_DEPS)
    set(ENV{PKG_CONFIG_LIBDIR} ${TOVRA_WINDOWS_DEPS}/lib/pkgconfig)
    set(OPENSSL_ROOT_DIR ${TOVRA_WINDOWS_DEPS})
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    set(Boost_NO_BOOST_CMAKE ON)
    set(Boost_INCLUDE_DIR ${TOVRA_WINDOWS_DEPS}/include)
endif()

# ctest runs the test programs (and lists their cases) under Wine; scripts/test-windows gives them a
# throw-away prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
