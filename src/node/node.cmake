# The Node and its features (library quorvane_node). Included from src/node/CMakeLists.txt.
add_library(quorvane_node STATIC
  ${CMAKE_CURRENT_LIST_DIR}/core/node.cpp)
target_include_directories(quorvane_node PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quorvane_node PUBLIC quorvane_util)
