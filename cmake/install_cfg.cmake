# Installs the default configuration as a package installs its configuration
# files: each template goes in as <name>.default, replaced on every install;
# the live file is made from it only when absent, so an edited configuration
# survives a re-install. A host that plays B only (b_cfg.xml, no a_cfg.xml)
# gets no a_cfg.xml, which would make it host A.
# In: VORN_CFG_SOURCE (the source cfg directory), CMAKE_INSTALL_PREFIX, DESTDIR.
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/cfg")
file(MAKE_DIRECTORY "${dest}")
file(GLOB templates LIST_DIRECTORIES false "${VORN_CFG_SOURCE}/*")
foreach(src IN LISTS templates)
  get_filename_component(name "${src}" NAME)
  message(STATUS "Installing: ${dest}/${name}.default")
  file(COPY_FILE "${src}" "${dest}/${name}.default")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}/${name}.default")
  if(EXISTS "${dest}/${name}")
    message(STATUS "Kept: ${dest}/${name}")
  elseif(name STREQUAL "a_cfg.xml" AND EXISTS "${dest}/b_cfg.xml")
    message(STATUS "Not installed: ${dest}/${name} (this host has b_cfg.xml)")
  else()
    message(STATUS "Installing: ${dest}/${name}")
    file(COPY_FILE "${src}" "${dest}/${name}")
  endif()
endforeach()
