# The system calls wendle and dorv.exe use where the system has them. Each
# has a POSIX fallback in the code, so a system without one still builds,
# and each is on only when its macro is defined here.
include(CheckSymbolExists)
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
check_symbol_exists(memfd_create "sys/mman.h" WENDLE_HAVE_MEMFD_CREATE)
check_symbol_exists(O_TMPFILE "fcntl.h" WENDLE_HAVE_O_TMPFILE)
check_symbol_exists(PR_SET_PDEATHSIG "sys/prctl.h" WENDLE_HAVE_PR_SET_PDEATHSIG)
check_symbol_exists(PROC_PDEATHSIG_CTL "sys/types.h;sys/procctl.h" WENDLE_HAVE_PROCCTL_PDEATHSIG)
check_symbol_exists(close_range "unistd.h" WENDLE_HAVE_CLOSE_RANGE)
unset(CMAKE_REQUIRED_DEFINITIONS)
foreach(macro WENDLE_HAVE_MEMFD_CREATE WENDLE_HAVE_O_TMPFILE WENDLE_HAVE_PR_SET_PDEATHSIG
              WENDLE_HAVE_PROCCTL_PDEATHSIG WENDLE_HAVE_CLOSE_RANGE)
  if(${macro})
    add_compile_definitions(${macro})
  endif()
endforeach()
