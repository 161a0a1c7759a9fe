# Tests of the prober's library: configuration, command line, metrics and
# HTTP, and the shipped Prometheus files checked with promtool.
if(TARGET prober_lib)
  find_program(PROMTOOL promtool)
  pathecho_test(prober_unit_tests
    SOURCES
      prober/config_test.cpp
      prober/http_server_test.cpp
      prober/options_test.cpp
      prober/parsers_test.cpp
      prober/target_metrics_test.cpp
    LIBS prober_lib PkgConfig::HTTPLIB
    DEFINITIONS PROMTOOL="${PROMTOOL}"
  )
endif()
