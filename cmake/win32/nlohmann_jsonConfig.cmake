# nlohmann-json for the Windows cross build: the host's header-only package, its headers alone.
if(NOT TARGET nlohmann_json::nlohmann_json)
  include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
  kavrel_host_headers(nlohmann_json::nlohmann_json nlohmann)
endif()
set(nlohmann_json_FOUND TRUE)
