# Builds tests/windows/msvc_consumer.c as Visual Studio would, against the Windows kit that this build
# installs, and runs it under Wine (with_simulator.py has started the simulator):
#   cmake -DBUILD_DIR=<build> -DWORK=<dir> -DARCH=x86|x64 -DSOURCE=<msvc_consumer.c> -DCLANG=<clang>
#         -DLLD_LINK=<lld-link> -DLLVM_DLLTOOL=<llvm-dlltool> -DEMULATOR=<wine-run> -P msvc_consumer_test.cmake
# clang compiles for <arch>-pc-windows-msvc and lld-link links with qeltra.lib and a kernel32.lib made
# here (no Windows SDK exists in Debian); the program lies in <arch>/bin beside qeltra.dll and netwire.dll.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: ${rc}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(kit ${WORK}/kit)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${kit})
foreach(file include/qeltra.h include/qeltra_util.h ${ARCH}/lib/qeltra.lib ${ARCH}/lib/qeltra.def ${ARCH}/lib/libqeltra.dll.a
             ${ARCH}/bin/qeltra.dll ${ARCH}/bin/netwire.dll)
  if(NOT EXISTS ${kit}/${file})
    message(FATAL_ERROR "the kit lacks ${file}")
  endif()
endforeach()

if(ARCH STREQUAL "x86")
  set(target i686-pc-windows-msvc)
  set(machine i386)
  set(kernel32 "LIBRARY kernel32.dll\nEXPORTS\n  GetStdHandle@4\n  WriteFile@20\n  GetEnvironmentVariableA@12\n  Sleep@4\n  ExitProcess@4\n")
  set(kill_at -k)
  set(entry start@0)
else()
  set(target x86_64-pc-windows-msvc)
  set(machine i386:x86-64)
  set(kernel32 "LIBRARY kernel32.dll\nEXPORTS\n  GetStdHandle\n  WriteFile\n  GetEnvironmentVariableA\n  Sleep\n  ExitProcess\n")
  set(kill_at "")
  set(entry start)
endif()
file(WRITE ${WORK}/kernel32.def "${kernel32}")
run(${LLVM_DLLTOOL} -m ${machine} ${kill_at} -d ${WORK}/kernel32.def -l ${WORK}/kernel32.lib)
run(${CLANG} --target=${target} -ffreestanding -fno-builtin -O1 -Wall -Werror -I${kit}/include -c ${SOURCE}
    -o ${WORK}/consumer.obj)
set(program ${kit}/${ARCH}/bin/msvc_consumer.exe)
run(${LLD_LINK} /nologo /nodefaultlib /subsystem:console /entry:${entry} ${WORK}/consumer.obj ${kit}/${ARCH}/lib/qeltra.lib
    ${WORK}/kernel32.lib /out:${program})
run(${EMULATOR} ${program})
if(NOT out MATCHES "^ok: counted 1 record")
  message(FATAL_ERROR "msvc_consumer.exe said: ${out}")
endif()
message(STATUS "msvc_consumer.exe (${ARCH}): ${out}")
