# Tests of the prober's measurement core.
pathecho_test(prober_core_tests
  SOURCES
    prober/control_attempt_test.cpp
    prober/event_loop_test.cpp
    prober/session_accounting_test.cpp
  LIBS prober_core
)

# Continuous targets against the real server in a private network.
if(TARGET pathecho-server)
  pathecho_test(prober_target_tests
    SOURCES prober/continuous_target_test.cpp prober/probe_runner_test.cpp
    LIBS prober_core
    DEFINITIONS SERVER_BINARY="$<TARGET_FILE:pathecho-server>"
  )
  add_dependencies(prober_target_tests pathecho-server)
endif()

# The prober benchmark (not a test): a short smoke run in the optimised build.
if(TARGET pathecho-server AND TARGET pathecho-client AND TARGET pathecho-prober)
  add_executable(pathecho-prober-bench bench/prober_bench.cpp)
  target_link_libraries(pathecho-prober-bench PRIVATE prober_core test_harness)
  target_compile_definitions(pathecho-prober-bench PRIVATE SERVER_BINARY="$<TARGET_FILE:pathecho-server>"
                             CLIENT_BINARY="$<TARGET_FILE:pathecho-client>"
                             PROBER_BINARY="$<TARGET_FILE:pathecho-prober>")
  add_dependencies(pathecho-prober-bench pathecho-server pathecho-client pathecho-prober)
  if(NOT PATHECHO_SANITIZE)
    add_test(NAME prober_bench.smoke COMMAND pathecho-prober-bench --smoke)
    set_tests_properties(prober_bench.smoke PROPERTIES TIMEOUT 120 LABELS bench)
  endif()
endif()

# The real prober against the real server, read through /metrics and
# through a real Prometheus; the mesh of four delayed test hosts; a NAT, and
# the client beside the prober on one path.
if(TARGET pathecho-prober AND TARGET pathecho-server AND TARGET pathecho-client)
  pathecho_test(prober_end_to_end_tests
    SOURCES
      prober/mesh_test.cpp
      prober/paths_test.cpp
      prober/prober_end_to_end_test.cpp
      prober/prometheus_test.cpp
    LIBS nlohmann_json::nlohmann_json
    DEFINITIONS SERVER_BINARY="$<TARGET_FILE:pathecho-server>" PROBER_BINARY="$<TARGET_FILE:pathecho-prober>"
      CLIENT_BINARY="$<TARGET_FILE:pathecho-client>"
  )
  add_dependencies(prober_end_to_end_tests pathecho-prober pathecho-server pathecho-client)
endif()

# The prober's HTTP side as its users meet it: the real prober's memory under
# scrapes, TLS and basic auth through curl and a real Prometheus, /probe's
# allowed targets, the lifecycle paths, the logs and the page at /.
if(TARGET pathecho-prober AND TARGET pathecho-server)
  find_package(ZLIB REQUIRED)
  pathecho_test(prober_web_tests
    SOURCES
      prober/scrape_memory_test.cpp
      prober/status_page_test.cpp
      prober/web_test.cpp
    LIBS nlohmann_json::nlohmann_json crypt ZLIB::ZLIB
    DEFINITIONS DASHBOARD="${PROJECT_SOURCE_DIR}/monitoring/grafana/pathecho.json"
      SERVER_BINARY="$<TARGET_FILE:pathecho-server>" PROBER_BINARY="$<TARGET_FILE:pathecho-prober>"
  )
  add_dependencies(prober_web_tests pathecho-prober pathecho-server)
  if(PATHECHO_SANITIZE)
    # The sanitizer's allocator keeps what is freed in a quarantine: the
    # memory test has nothing to measure there.
    target_compile_definitions(prober_web_tests PRIVATE PATHECHO_SANITIZED=1)
  endif()
endif()
