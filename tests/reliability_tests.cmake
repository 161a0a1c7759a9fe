# Tests of both real programs together; built once both programs exist.
if(TARGET pathecho-server AND TARGET pathecho-client)
  pathecho_test(reliability_tests
    SOURCES
      reliability/hostile_peers_test.cpp
      reliability/hostile_traffic_test.cpp
      reliability/impaired_path_test.cpp
      reliability/stamp_impaired_path_test.cpp
    LIBS server_test_peers
    DEFINITIONS
      SERVER_BINARY="$<TARGET_FILE:pathecho-server>"
      CLIENT_BINARY="$<TARGET_FILE:pathecho-client>"
    EVERY_ENGINE
  )
  add_dependencies(reliability_tests pathecho-server pathecho-client)

  # The soak measures the optimised programs; under the sanitizers it would
  # only measure their run-time.
  if(NOT PATHECHO_SANITIZE)
    pathecho_test(soak_tests
      SOURCES reliability/soak_test.cpp
      DEFINITIONS
        SERVER_BINARY="$<TARGET_FILE:pathecho-server>"
        CLIENT_BINARY="$<TARGET_FILE:pathecho-client>"
    )
    add_dependencies(soak_tests pathecho-server pathecho-client)
  endif()
endif()

# The server with worker threads; labelled so that the ThreadSanitizer build
# (PATHECHO_TSAN) can run just these.
if(TARGET pathecho-server AND TARGET pathecho-client)
  pathecho_test(workers_tests
    SOURCES reliability/workers_test.cpp
    LIBS server_test_peers twamp_security twamp_common
    DEFINITIONS
      SERVER_BINARY="$<TARGET_FILE:pathecho-server>"
      CLIENT_BINARY="$<TARGET_FILE:pathecho-client>"
    PROPERTIES LABELS workers
    EVERY_ENGINE
  )
  add_dependencies(workers_tests pathecho-server pathecho-client)
endif()
