# Tests of the prober's measurement core.
pathecho_test(prober_core_tests
  SOURCES
    prober/control_handshake_test.cpp
    prober/event_loop_test.cpp
    prober/session_accounting_test.cpp
  LIBS prober_core
)
