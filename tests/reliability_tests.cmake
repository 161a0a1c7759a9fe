# Tests of both real programs together; built once both programs exist.
if(TARGET server AND TARGET client)
  pathecho_test(reliability_tests
    SOURCES
      reliability/hostile_peers_test.cpp
      reliability/hostile_traffic_test.cpp
      reliability/impaired_path_test.cpp
    LIBS server_test_peers
    DEFINITIONS
      SERVER_BINARY="$<TARGET_FILE:server>"
      CLIENT_BINARY="$<TARGET_FILE:client>"
  )
  add_dependencies(reliability_tests server client)

  # The soak measures the optimised programs; under the sanitizers it would
  # only measure their run-time.
  if(NOT PATHECHO_SANITIZE)
    pathecho_test(soak_tests
      SOURCES reliability/soak_test.cpp
      DEFINITIONS
        SERVER_BINARY="$<TARGET_FILE:server>"
        CLIENT_BINARY="$<TARGET_FILE:client>"
    )
    add_dependencies(soak_tests server client)
  endif()
endif()
