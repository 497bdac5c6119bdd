# The installed layout. The program finds everything it reads beside itself (its resource
# folder is the folder of its executable), so the program and its private files live together
# in lib/vellumly; bin/vellumly links to it, and the architecture-independent resources live in
# share/vellumly and are reached through a link.
#
#   bin/vellumly                              -> ../lib/vellumly/vellumly
#   lib/vellumly/vellumly, vellumly-window.so, vec0.so, lib/, binaries/vellum-convert/
#   lib/vellumly/resources                    -> ../../share/vellumly/resources
#   share/vellumly/resources/                 engine and voice catalogues, espeak-ng-data, voices
#   share/applications/<id>.desktop, share/metainfo/<id>.metainfo.xml
#   share/icons/hicolor/{16..512}/apps/<id>.png, scalable/apps/<id>.svg
#   share/doc/vellumly/                       LICENSE, THIRD_PARTY_LICENSES.md
set(VELLUMLY_APP_ID com.tolemlabs.vellumly)
set(VELLUMLY_PRIVATE_DIR lib/vellumly)
set(VELLUMLY_ICON_SIZES 16 24 32 48 64 128 256 512)

# The icon at the usual sizes, drawn from the SVG at build time into the build tree's share/
# (where the window finds it before installation too).
find_program(RSVG_CONVERT rsvg-convert)
if(NOT RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert is missing: install librsvg2-bin (scripts/setup does)")
endif()
set(VELLUMLY_ICON_SVG ${CMAKE_SOURCE_DIR}/packaging/vellumly.svg)
set(VELLUMLY_SHARE ${CMAKE_BINARY_DIR}/share)
set(icon_outputs "")
foreach(size ${VELLUMLY_ICON_SIZES})
  set(png ${VELLUMLY_SHARE}/icons/hicolor/${size}x${size}/apps/${VELLUMLY_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELLUMLY_SHARE}/icons/hicolor/${size}x${size}/apps
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${VELLUMLY_ICON_SVG}
    DEPENDS ${VELLUMLY_ICON_SVG}
    COMMENT "Drawing the ${size}x${size} icon"
    VERBATIM)
  list(APPEND icon_outputs ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(vellumly_icons ALL DEPENDS ${icon_outputs})
add_dependencies(vellumly vellumly_icons)
install(FILES ${VELLUMLY_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps RENAME ${VELLUMLY_APP_ID}.svg)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/${VELLUMLY_APP_ID}.desktop DESTINATION share/applications)
configure_file(${CMAKE_SOURCE_DIR}/packaging/${VELLUMLY_APP_ID}.metainfo.xml
  ${VELLUMLY_SHARE}/metainfo/${VELLUMLY_APP_ID}.metainfo.xml @ONLY)
install(FILES ${VELLUMLY_SHARE}/metainfo/${VELLUMLY_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/THIRD_PARTY_LICENSES.md DESTINATION share/doc/vellumly)

# The program and its private files.
install(TARGETS vellumly RUNTIME DESTINATION ${VELLUMLY_PRIVATE_DIR})
install(TARGETS vellumly-window LIBRARY DESTINATION ${VELLUMLY_PRIVATE_DIR})
install(TARGETS vellum-convert RUNTIME DESTINATION ${VELLUMLY_PRIVATE_DIR}/binaries/vellum-convert)
if(EXISTS ${VELLUMLY_VEC0_SOURCE})
  install(FILES ${VELLUMLY_VEC0_SOURCE} DESTINATION ${VELLUMLY_PRIVATE_DIR})
endif()
if(EXISTS ${VELLUMLY_SHERPA_SOURCE}/libsherpa-onnx-c-api.so)
  install(FILES ${VELLUMLY_SHERPA_SOURCE}/libsherpa-onnx-c-api.so ${VELLUMLY_SHERPA_SOURCE}/libonnxruntime.so
    DESTINATION ${VELLUMLY_PRIVATE_DIR}/lib)
endif()
# The local engine, when one was built beside the program.
install(PROGRAMS ${CMAKE_BINARY_DIR}/llama-server DESTINATION ${VELLUMLY_PRIVATE_DIR} OPTIONAL)
install(DIRECTORY ${VELLUMLY_RESOURCES}/ DESTINATION share/vellumly/resources PATTERN "*.stamp" EXCLUDE)

# The two links, made in the build tree and installed as links.
set(link_dir ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${link_dir}/bin ${link_dir}/private)
file(CREATE_LINK ../${VELLUMLY_PRIVATE_DIR}/vellumly ${link_dir}/bin/vellumly SYMBOLIC)
file(CREATE_LINK ../../share/vellumly/resources ${link_dir}/private/resources SYMBOLIC)
install(FILES ${link_dir}/bin/vellumly DESTINATION bin)
install(FILES ${link_dir}/private/resources DESTINATION ${VELLUMLY_PRIVATE_DIR})

# The Debian package: `cpack -G DEB` in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellumly)
set(CPACK_PACKAGE_VENDOR "Tolem Labs")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Offline AI-enabled Markdown editor with Read Aloud")
set(CPACK_PACKAGE_DESCRIPTION "Vellumly keeps notes as plain Markdown files, links, searches and maps them, answers questions about them with a local language model and reads them aloud.")
set(CPACK_PACKAGE_CONTACT "Tolem Labs <support@vellumly.app>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION editors)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://vellumly.app/)
# The libraries the program links, by their Debian 12 package names (the bundled ones in
# lib/vellumly need nothing more).
set(deb_depends libgtk-3-0 libwebkit2gtk-4.1-0 libglib2.0-0 libsqlite3-0 libsodium23 libargon2-1 libcurl4 libssl3
  libicu72 libarchive13 liblz4-1 libbrotli1 libmp3lame0 libportaudio2 libsecret-1-0 libuuid1 libstdc++6)
if(VELLUMLY_SANITIZE)
  list(APPEND deb_depends libasan8 libubsan1)
endif()
list(JOIN deb_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, pandoc, poppler-utils")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
include(CPack)
