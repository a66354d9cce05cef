# The hardening Debian builds its packages with (dpkg-buildflags with
# hardening=+all): stack protector and stack clash protection, control-flow
# protection where the target has it, format checks, a position-independent
# executable, relocations read-only and bound at start-up, fortified calls.
option(PAKO_HARDEN "build with the usual hardening flags" ON)
if(NOT PAKO_HARDEN)
  return()
endif()
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "PAKO_HAVE${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    add_compile_options(${flag})
  endif()
endforeach()
add_link_options(LINKER:-z,relro LINKER:-z,now)
# Fortified calls need the optimiser (not in Debug); the sanitizers check
# every access themselves, and the fortified versions would hide some from
# them, so those builds go without. -U first: some compilers define it.
set(PAKO_FORTIFIED unfortified)
if(NOT PAKO_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL Debug)
  set(PAKO_FORTIFIED fortified)
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()
