# The app's pure logic: records, links, the engine configuration, report scrubbing (app/model, app/links).
# Qt Core and JSON only, no event loop and no I/O, so tovractl, the fuzzers, the benches and the fast
# tests link it without the rest of the app.
function(tovra_add_app_logic target)
    tovra_glob_sources(sources DIRS ${PROJECT_SOURCE_DIR}/app/model ${PROJECT_SOURCE_DIR}/app/links)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC Qt6::Core nlohmann_json::nlohmann_json Threads::Threads)
    tovra_brand_definitions(${target})
endfunction()
