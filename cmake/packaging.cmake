# What `cpack` puts into a release, from the same build trees as the tests:
#   Windows: kestrum-viewer-VERSION-windows-x64.zip (the viewer, README.txt, licence texts)
#   Linux:   kestrum_VERSION_amd64.deb (the tools, the Linux viewer, man pages, services)
# `./kestrum package` builds both and collects them in out/packages.

set(CPACK_PACKAGE_NAME kestrum)
set(CPACK_PACKAGE_VENDOR "Kestrum")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Kestrum developers <kestrum@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote-desktop viewer, host and relay")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_THREADS 0)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(packaging "${PROJECT_SOURCE_DIR}/packaging")
set(generated "${PROJECT_BINARY_DIR}/packaging")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "kestrum-viewer-${PROJECT_VERSION}-windows-x64")

  if(TARGET kestrum-viewer)
    install(TARGETS kestrum-viewer RUNTIME DESTINATION .)
  endif()
  configure_file("${packaging}/windows/README.txt.in" "${generated}/README.txt" @ONLY
                 NEWLINE_STYLE CRLF)
  install(FILES "${generated}/README.txt" DESTINATION .)

  # The licence of everything linked into the program, as Debian ships it with the sources the
  # program was built from (libsodium and OpenSSL are cross-built from Debian's source packages).
  set(doc /usr/share/doc)
  set(licences
      "${doc}/libsodium-dev/copyright=libsodium.txt"
      "${doc}/libssl-dev/copyright=openssl.txt"
      "/usr/share/common-licenses/Apache-2.0=Apache-2.0.txt"
      "${doc}/libasio-dev/copyright=asio.txt"
      "${doc}/mingw-w64-x86-64-dev/copyright=mingw-w64-runtime.txt"
      "${doc}/gcc-mingw-w64-x86-64-posix-runtime/copyright=gcc-runtime.txt"
      "/usr/share/common-licenses/GPL-3=GPL-3.txt")
  foreach(entry IN LISTS licences)
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 source)
    list(GET entry 1 name)
    configure_file("${source}" "${generated}/licenses/${name}" COPYONLY)
    install(FILES "${generated}/licenses/${name}" DESTINATION licenses)
  endforeach()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)  # postinst makes the relay's system user
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Kestrum connects to a remote desktop by its 10-digit host ID and password.\n"
      "The viewer reaches a relay over TCP (TLS unless the relay is on loopback),\n"
      "proves the password to the host with SPAKE2, pins the host's Ed25519 key and\n"
      "shows the host's screen as H.264 in encrypted UDP datagrams.\n"
      "This package holds kestrum-relay (with a system service), kestrum-host (with\n"
      "a user service), the headless viewer kestrum-connect and the desktop viewer.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${packaging}/linux/postinst;${packaging}/linux/postrm;${packaging}/linux/conffiles")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

  set(programs kestrum-relay kestrum-host kestrum-connect)
  set(man_names
      "kestrum-relay=relay that joins Kestrum viewers to hosts by host ID"
      "kestrum-host=share this desktop with Kestrum viewers through a relay"
      "kestrum-connect=connect to a Kestrum host without a window")
  find_program(KESTRUM_HELP2MAN help2man)
  file(MAKE_DIRECTORY "${generated}/man")
  set(man_pages)
  foreach(entry IN LISTS man_names)
    string(FIND "${entry}" "=" split)
    string(SUBSTRING "${entry}" 0 ${split} program)
    math(EXPR split "${split} + 1")
    string(SUBSTRING "${entry}" ${split} -1 summary)
    if(NOT TARGET ${program})
      continue()
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION bin)
    # Full RELRO: the relocations are resolved at start and made read-only.
    target_link_options(${program} PRIVATE -Wl,-z,relro,-z,now)
    if(KESTRUM_HELP2MAN)
      set(page "${generated}/man/${program}.1")
      add_custom_command(
        OUTPUT "${page}.gz"
        COMMAND "${KESTRUM_HELP2MAN}" --no-info --no-discard-stderr
                "--version-string=${PROJECT_VERSION}" "--name=${summary}" --section=1
                "--output=${page}" "$<TARGET_FILE:${program}>"
        COMMAND gzip -9nf "${page}"
        DEPENDS ${program}
        COMMENT "Man page of ${program}"
        VERBATIM)
      list(APPEND man_pages "${page}.gz")
    endif()
  endforeach()

  if(TARGET kestrum-viewer)
    install(TARGETS kestrum-viewer RUNTIME DESTINATION bin)
    target_link_options(kestrum-viewer PRIVATE -Wl,-z,relro,-z,now)
    configure_file("${packaging}/linux/kestrum-viewer.1.in" "${generated}/man/kestrum-viewer.1" @ONLY)
    add_custom_command(
      OUTPUT "${generated}/man/kestrum-viewer.1.gz"
      COMMAND gzip -9nkf "${generated}/man/kestrum-viewer.1"
      DEPENDS "${generated}/man/kestrum-viewer.1"
      VERBATIM)
    list(APPEND man_pages "${generated}/man/kestrum-viewer.1.gz")
    install(FILES "${packaging}/linux/kestrum-viewer.desktop" DESTINATION share/applications)
    foreach(size 48 256)
      install(FILES "${packaging}/icons/kestrum-viewer-${size}.png"
              DESTINATION "share/icons/hicolor/${size}x${size}/apps" RENAME kestrum-viewer.png)
    endforeach()
  endif()

  # Built by `./kestrum package` before cpack runs; the tests do not need help2man.
  add_custom_target(kestrum_man_pages DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION share/man/man1)

  install(FILES "${packaging}/linux/kestrum-relay.service" DESTINATION /lib/systemd/system)
  install(FILES "${packaging}/linux/kestrum-relay.default" DESTINATION /etc/default
          RENAME kestrum-relay)
  install(FILES "${packaging}/linux/kestrum-host.service" DESTINATION lib/systemd/user)

  # Debian's documentation: copyright (with the compiled-in Asio's), changelog, an example.
  configure_file("${packaging}/linux/copyright.in" "${generated}/copyright" @ONLY)
  file(READ /usr/share/doc/libasio-dev/copyright asio_copyright)
  file(APPEND "${generated}/copyright" "${asio_copyright}")
  string(TIMESTAMP KESTRUM_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
  configure_file("${packaging}/linux/changelog.in" "${generated}/changelog" @ONLY)
  add_custom_command(
    OUTPUT "${generated}/changelog.gz"
    COMMAND gzip -9nkf "${generated}/changelog"
    DEPENDS "${generated}/changelog"
    VERBATIM)
  add_custom_target(kestrum_package_docs DEPENDS "${generated}/changelog.gz")
  add_dependencies(kestrum_man_pages kestrum_package_docs)
  install(FILES "${generated}/copyright" "${generated}/changelog.gz" DESTINATION share/doc/kestrum)
  install(FILES "${packaging}/linux/host.env.example" DESTINATION share/doc/kestrum/examples)
endif()

include(CPack)
