# Tests of the prober's library: configuration, command line, metrics and
# HTTP, and the shipped Prometheus files checked with promtool.
if(TARGET prober_lib)
  find_package(ZLIB REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_program(PROMTOOL promtool)
  pathecho_test(prober_unit_tests
    SOURCES
      prober/config_test.cpp
      prober/dashboard_test.cpp
      prober/gzip_body_test.cpp
      prober/http_server_test.cpp
      prober/log_test.cpp
      prober/options_test.cpp
      prober/parsers_test.cpp
      prober/target_allow_list_test.cpp
      prober/target_metrics_test.cpp
      prober/target_status_test.cpp
      prober/web_config_test.cpp
    LIBS prober_lib PkgConfig::HTTPLIB ZLIB::ZLIB nlohmann_json::nlohmann_json crypt
    DEFINITIONS
      PROMTOOL="${PROMTOOL}"
      EXAMPLE_CONFIG="${PROJECT_SOURCE_DIR}/monitoring/prober.yml"
      MAN_PAGE="${PROJECT_SOURCE_DIR}/man/pathecho-prober.1"
      DASHBOARD="${PROJECT_SOURCE_DIR}/monitoring/grafana/pathecho.json"
  )
endif()

# The Prometheus files users copy: the scrape config and the alerts are
# valid, and the alerts fire (and stay silent) as their unit tests say.
set(monitoring_dir ${PROJECT_SOURCE_DIR}/monitoring)
if(PROMTOOL)
  add_test(NAME monitoring.check_config COMMAND ${PROMTOOL} check config ${monitoring_dir}/prometheus.yml)
  add_test(NAME monitoring.check_rules COMMAND ${PROMTOOL} check rules ${monitoring_dir}/alerts.yml)
  add_test(NAME monitoring.test_rules COMMAND ${PROMTOOL} test rules alerts_test.yml
           WORKING_DIRECTORY ${monitoring_dir})
else()
  foreach(check check_config check_rules test_rules)
    add_test(NAME monitoring.${check}
             COMMAND sh -c "echo 'promtool is missing (Debian package prometheus; tools/install-deps installs it)'; exit 1")
  endforeach()
endif()

# The unit's sandbox: systemd's exposure score at most 1.5.
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  add_test(NAME service.prober_security
           COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --threshold=15
                   ${PROJECT_BINARY_DIR}/service/pathecho-prober.service)
endif()

find_program(MANDOC mandoc)
if(MANDOC)
  add_test(NAME man.lint.pathecho-prober.1 COMMAND ${MANDOC} -Tlint -W warning ${PROJECT_SOURCE_DIR}/man/pathecho-prober.1)
endif()
