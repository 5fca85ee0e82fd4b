# Velbrin's version, in one place: the project() of the top CMakeLists.txt
# and cmake/windows_builds.cmake run as a script (which has no project()) read it.
set(VELBRIN_VERSION 1.0)
