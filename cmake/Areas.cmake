# One static library per area of src/, in one chain: each area links the area below
# it and so may use every area further down, never one above. scripts/check-includes
# holds the #include lines to the same order.
#
# Top to bottom (the list below runs bottom to top):
#   agent › portal › policy › delivery › actions › inventory › dlp › remote › siem ›
#   detection › collectors › trust › host › platform › foundation
set(TARVEXO_AREAS foundation platform host trust collectors detection siem remote dlp
    inventory actions delivery policy portal agent)

# The operating-system backends a build takes: darwin/ on a Mac, linux/ elsewhere.
# scripts/check-macos configures a tree with darwin here to type-check the Mac build.
if(APPLE)
  set(backend_default darwin)
else()
  set(backend_default linux)
endif()
set(TARVEXO_BACKEND ${backend_default} CACHE STRING "Backends to build: darwin or linux")
set_property(CACHE TARVEXO_BACKEND PROPERTY STRINGS darwin linux)
if(NOT TARVEXO_BACKEND MATCHES "^(darwin|linux)$")
  message(FATAL_ERROR "TARVEXO_BACKEND must be darwin or linux")
endif()

# Sources are found by globbing the area's directory (its subdirectories included);
# the backends of the other system are left out.
function(tarvexo_area name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(TARVEXO_BACKEND STREQUAL "darwin")
    list(FILTER sources EXCLUDE REGEX "/linux/")
  else()
    list(FILTER sources EXCLUDE REGEX "/darwin/")
  endif()
  list(FIND TARVEXO_AREAS ${name} position)
  if(position LESS 0)
    message(FATAL_ERROR "${name} is not in TARVEXO_AREAS")
  endif()
  add_library(tarvexo_${name} STATIC ${sources})
  # Most units include the same heavy headers (Asio, JSON); compiling them in
  # batches keeps a clean build on two cores well inside CI's time.
  set_target_properties(tarvexo_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  target_include_directories(tarvexo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(position EQUAL 0)
    target_link_libraries(tarvexo_${name} PUBLIC tarvexo_external)
  else()
    math(EXPR below "${position} - 1")
    list(GET TARVEXO_AREAS ${below} below_name)
    target_link_libraries(tarvexo_${name} PUBLIC tarvexo_${below_name})
  endif()
endfunction()
