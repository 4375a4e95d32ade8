# What `cmake --install` lays out: the programs, the mail library in its private folder,
# the systemd unit, the configuration (examples and the service's /etc copy), man pages.
install(TARGETS orvex-agent orvex-exchange-sim orvex-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Loaded at run time by name, never linked: no soname, not on the public library path.
install(TARGETS agentqx LIBRARY DESTINATION ${ORVEX_MAIL_LIBDIR})

# The single unit, and the template of one agent per exchange (orvex-agent@NAME).
configure_file(${PROJECT_SOURCE_DIR}/dist/orvex-agent.service.in ${PROJECT_BINARY_DIR}/dist/orvex-agent.service @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/dist/orvex-agent@.service.in ${PROJECT_BINARY_DIR}/dist/orvex-agent@.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dist/orvex-agent.service ${PROJECT_BINARY_DIR}/dist/orvex-agent@.service
        DESTINATION ${ORVEX_SYSTEMD_UNITDIR})

set(ORVEX_CONFIG_FILES ${PROJECT_SOURCE_DIR}/dist/Agent.ini ${PROJECT_SOURCE_DIR}/dist/agentqx.ini)
install(FILES ${ORVEX_CONFIG_FILES} DESTINATION ${ORVEX_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/dist/Agent.ini DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/orvex-agent)
# The mail library's file may hold the SMTP and IMAP passwords: root only. The unit hands
# the service a copy (LoadCredential=).
install(FILES ${PROJECT_SOURCE_DIR}/dist/agentqx.ini DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/orvex-agent
        PERMISSIONS OWNER_READ OWNER_WRITE)
# The accounting file is rotated monthly by renaming it (see the snippet's comment).
install(FILES ${PROJECT_SOURCE_DIR}/dist/orvex-agent.logrotate DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d
        RENAME orvex-agent)
# For those who run Prometheus and Grafana: alert rules and a dashboard over the metrics.
install(FILES ${PROJECT_SOURCE_DIR}/dist/prometheus/orvex-alerts.yml ${PROJECT_SOURCE_DIR}/dist/grafana/orvex-agent.json
        DESTINATION ${ORVEX_DOCDIR}/monitoring)

install(FILES ${PROJECT_SOURCE_DIR}/dist/man/orvex-agent.1 ${PROJECT_SOURCE_DIR}/dist/man/orvex-client.1
              ${PROJECT_SOURCE_DIR}/dist/man/orvex-exchange-sim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
