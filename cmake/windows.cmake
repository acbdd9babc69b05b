# Windows builds (mingw-w64), included from the top-level CMakeLists.txt
# when the layer for Windows is chosen.

# Windows 7 and later: SetFileInformationByHandle, CompareStringOrdinal and
# FindExInfoBasic are there from then on.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)

# Everything linked in, the C++ runtime and the threads library included:
# with only -static-libgcc -static-libstdc++ the programs still need
# libwinpthread-1.dll beside them. So only KERNEL32, ADVAPI32 and msvcrt are
# left, which every Windows has.
add_link_options(-static)

