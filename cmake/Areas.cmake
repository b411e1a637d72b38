# One static library per area of src/. Sources are found by globbing the area's
# directory (its subdirectories included); platform backends are picked per system.
set(TARVEXO_AREAS foundation platform host trust agent portal policy actions siem detection
    inventory remote dlp collectors delivery)

function(tarvexo_area name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(name STREQUAL "platform")
    if(APPLE)
      list(FILTER sources EXCLUDE REGEX "/linux/")
    else()
      list(FILTER sources EXCLUDE REGEX "/darwin/")
    endif()
  endif()
  if(NOT sources)
    add_library(tarvexo_${name} INTERFACE)
    target_include_directories(tarvexo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tarvexo_${name} INTERFACE tarvexo_external)
  else()
    add_library(tarvexo_${name} STATIC ${sources})
    # Most units include the same heavy headers (Asio, JSON); compiling them in
    # batches keeps a clean build on two cores well inside CI's time.
    set_target_properties(tarvexo_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    set_property(GLOBAL APPEND PROPERTY TARVEXO_STATIC_AREAS tarvexo_${name})
    target_include_directories(tarvexo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tarvexo_${name} PUBLIC tarvexo_external)
  endif()
endfunction()
