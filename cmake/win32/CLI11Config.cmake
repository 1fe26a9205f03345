# CLI11 for the Windows cross build: the host's header-only package, its headers alone.
if(NOT TARGET CLI11::CLI11)
  include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
  kavrel_host_headers(CLI11::CLI11 CLI)
endif()
set(CLI11_FOUND TRUE)
