# The Node and its features (library quorvane_node). Included from src/node/CMakeLists.txt.
# One folder per concern; every .cpp file in them belongs to the library.
set(QUORVANE_NODE_FOLDERS core messaging names wallet calls lan admin games bootnet web ui)
set(QUORVANE_NODE_SOURCES)
foreach(folder ${QUORVANE_NODE_FOLDERS})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${folder}/*.cpp)
  list(APPEND QUORVANE_NODE_SOURCES ${sources})
endforeach()
add_library(quorvane_node STATIC ${QUORVANE_NODE_SOURCES})
# Unity builds (the dev and fuzz presets) put several sources in one translation unit;
# these define file-local names that another source of the library also defines.
set_source_files_properties(
  calls/call_transport.cpp
  messaging/dm_receive.cpp
  messaging/nudges.cpp
  names/registry_sync.cpp
  games/poker_p2p.cpp
  ui/update.cpp
  wallet/domain_payments.cpp
  wallet/transfer_notices.cpp
  web/http_service.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_include_directories(quorvane_node PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quorvane_node PUBLIC quorvane_node_base quorvane_p2p quorvane_chain quorvane_games quorvane_platform quorvane_util PkgConfig::HTTPLIB)
