# kivo_windows_binary(NAME <target> OUTPUT <file> KIND dll|exe ENTRY <symbol>
#                     SOURCES <files> [INCLUDES <dirs>] IMPORTS <def files>
#                     [RUN_OVERRIDES])
#   Builds a 64-bit Windows program or DLL as the game builds its plug-ins:
#   Debian's clang for the MSVC C++ ABI, linked by lld-link. There is no
#   Windows SDK or MSVC run time here: the sources declare what they use of
#   Windows (rf2-plugin/win32.h) and bring their own small run time, and the
#   import libraries are made by llvm-dlltool from the .def lists given.
#   RUN_OVERRIDES: the binary takes the simulator names' namespace from its
#   environment, in development builds (KIVO_RUN_OVERRIDES) only.
include_guard(GLOBAL)

# Where the shipped plug-in DLL lands; the desktop program embeds this folder.
# Cached: the guard above leaves later includes without this file's variables.
set(KIVO_RF2_PLUGIN_DLL ${CMAKE_BINARY_DIR}/rf2-plugin/out/kivoRf2Plugin.dll CACHE INTERNAL "")

find_program(KIVO_WIN_CLANG NAMES clang clang-16 clang-15 clang-14 REQUIRED)
find_program(KIVO_LLD_LINK NAMES lld-link lld-link-16 lld-link-15 lld-link-14 REQUIRED)
find_program(KIVO_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14 REQUIRED)

# Without a run time there is no __chkstk, so no stack probes: every frame
# must then stay within the one guard page a Windows thread's stack grows by.
set(KIVO_WIN_CXX_FLAGS
  --target=x86_64-pc-windows-msvc -std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti
  -fno-stack-protector -mno-stack-arg-probe -Wframe-larger-than=4000 -Wall -Wextra -Werror CACHE INTERNAL "")

# One build step per input: <DIR>/<the input's stem><SUFFIX>, made by
# COMMAND, in which <IN> and <OUT> stand for the input and the output
# (DEPFILE: the command also writes <OUT>.d); the outputs go into the list
# named by the first argument.
function(kivo_windows_steps outputs)
  cmake_parse_arguments(ARG "DEPFILE" "DIR;SUFFIX;COMMENT" "INPUTS;COMMAND" ${ARGN})
  set(made)
  foreach(in IN LISTS ARG_INPUTS)
    get_filename_component(stem ${in} NAME_WE)
    set(out ${ARG_DIR}/${stem}${ARG_SUFFIX})
    set(command ${ARG_COMMAND})
    list(TRANSFORM command REPLACE "<IN>" ${in})
    list(TRANSFORM command REPLACE "<OUT>" ${out})
    set(depfile)
    if(ARG_DEPFILE)
      set(depfile DEPFILE ${out}.d)
    endif()
    string(REPLACE "<STEM>" ${stem} comment "${ARG_COMMENT}")
    add_custom_command(OUTPUT ${out} COMMAND ${command} DEPENDS ${in} ${depfile} COMMENT "${comment}" VERBATIM)
    list(APPEND made ${out})
  endforeach()
  set(${outputs} ${made} PARENT_SCOPE)
endfunction()

function(kivo_windows_binary)
  cmake_parse_arguments(ARG "RUN_OVERRIDES" "NAME;OUTPUT;KIND;ENTRY" "SOURCES;INCLUDES;IMPORTS" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.win)
  set(flags)
  foreach(inc IN LISTS ARG_INCLUDES)
    list(APPEND flags -I${inc})
  endforeach()
  if(ARG_RUN_OVERRIDES AND KIVO_RUN_OVERRIDES)
    list(APPEND flags -DKIVO_RUN_OVERRIDES)
  endif()
  kivo_windows_steps(objects DIR ${dir} SUFFIX .obj DEPFILE COMMENT "Compiling <STEM> for Windows"
    INPUTS ${ARG_SOURCES} COMMAND ${KIVO_WIN_CLANG} ${KIVO_WIN_CXX_FLAGS} ${flags} -MD -MF <OUT>.d -c <IN> -o <OUT>)
  kivo_windows_steps(libs DIR ${dir} SUFFIX .lib COMMENT "Import library <STEM>"
    INPUTS ${ARG_IMPORTS} COMMAND ${KIVO_DLLTOOL} -m i386:x86-64 -d <IN> -l <OUT>)
  if(ARG_KIND STREQUAL "dll")
    # The DLL's own import library stays beside the objects, out of the
    # folder the DLL lands in.
    set(kind /dll /implib:${dir}/${ARG_NAME}.lib)
  else()
    set(kind /subsystem:console)
  endif()
  get_filename_component(out_dir ${ARG_OUTPUT} DIRECTORY)
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${KIVO_LLD_LINK} ${kind} /nodefaultlib /entry:${ARG_ENTRY} /machine:x64 /out:${ARG_OUTPUT}
            ${objects} ${libs}
    DEPENDS ${objects} ${libs} COMMENT "Linking ${ARG_OUTPUT}" VERBATIM)
  add_custom_target(${ARG_NAME} ALL DEPENDS ${ARG_OUTPUT})
endfunction()
