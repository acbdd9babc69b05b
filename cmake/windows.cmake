# Windows builds (mingw-w64), included from the top-level CMakeLists.txt
# when the layer for Windows is chosen.

# The include paths written out in compile_commands.json, not in response
# files, which clang-tidy does not read (.ci/windows runs it on this build).
set(CMAKE_CXX_USE_RESPONSE_FILE_FOR_INCLUDES OFF)

# Windows 7 and later: SetFileInformationByHandle, CompareStringOrdinal and
# FindExInfoBasic are there from then on.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)

# Everything linked in, the C++ runtime and the threads library included:
# with only -static-libgcc -static-libstdc++ the programs still need
# libwinpthread-1.dll beside them. So only KERNEL32, ADVAPI32 and msvcrt are
# left, which every Windows has.
add_link_options(-static)


# Hardened as the Linux build is, as far as the PE format and mingw-w64 go:
# ASLR with high entropy and DEP come with the linker's defaults
# (DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT); the stack protector and the
# fortified calls are added here. With the static link their helpers
# (__stack_chk_fail, __memcpy_chk and the rest, from libssp) are linked
# in, so no libssp-0.dll is needed beside the programs. .ci/windows checks
# all of it on the built programs.
add_compile_options(-fstack-protector-strong $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
add_link_options(-fstack-protector-strong)
