# Tests of the prober's measurement core.
pathecho_test(prober_core_tests
  SOURCES
    prober/control_handshake_test.cpp
    prober/event_loop_test.cpp
    prober/session_accounting_test.cpp
    common/verbose_flag.cpp
  LIBS prober_core
)

# Continuous targets against the real server in a private network.
if(TARGET pathecho-server)
  pathecho_test(prober_target_tests
    SOURCES prober/continuous_target_test.cpp prober/probe_runner_test.cpp common/verbose_flag.cpp
    LIBS prober_core
    DEFINITIONS SERVER_BINARY="$<TARGET_FILE:pathecho-server>"
  )
  add_dependencies(prober_target_tests pathecho-server)
endif()
