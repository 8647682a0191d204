# Run by `cmake --install` after the executable is in place (DESTDIR honoured): links the command
# on PATH to it and installs the host manifest naming it, with a link to that manifest in each
# browser's system folder. The variables come from the install rule in CMakeLists.txt.

# A configured folder under the prefix that `cmake --install` uses now.
function(install_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# A symbolic link at DESTDIR/path pointing at target, replacing what was there.
function(install_link target path)
  get_filename_component(dir "$ENV{DESTDIR}${path}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(REMOVE "$ENV{DESTDIR}${path}")
  file(CREATE_LINK "${target}" "$ENV{DESTDIR}${path}" SYMBOLIC)
  message(STATUS "Installing: $ENV{DESTDIR}${path} -> ${target}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${path}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

install_dir(exe_dir "${HELPER_LIBEXEC_DIR}/label-helper")
install_dir(bin_dir "${HELPER_BIN_DIR}")
install_dir(data_dir "${HELPER_DATA_DIR}/label-helper")
set(exe "${exe_dir}/helper")

# The executable finds its own path through the system, so the manifest that
# `label-helper install` writes names the executable, not this link.
file(RELATIVE_PATH relative "${bin_dir}" "${exe}")
install_link("${relative}" "${bin_dir}/label-helper")

if(HELPER_SYSTEM_MANIFESTS)
  # The program itself names the system folders and writes the manifests, one per browser family:
  # <datadir>/label-helper/com.brivel.helper.json for the Chromium browsers and
  # <datadir>/label-helper/firefox/com.brivel.helper.json for Firefox (whose manifest differs, and
  # must bear the host's name too).
  execute_process(COMMAND "${HELPER_HOST_MANIFEST}" --system-folders OUTPUT_VARIABLE folders
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "host_manifest failed (${status}); build it first: ninja host_manifest")
  endif()
  foreach(family chromium firefox)
    if(family STREQUAL "chromium")
      set(sub "")
    else()
      set(sub "/${family}")
    endif()
    set(manifest "${HELPER_MANIFEST_SCRATCH}${sub}/com.brivel.helper.json")
    file(MAKE_DIRECTORY "${HELPER_MANIFEST_SCRATCH}${sub}")
    execute_process(COMMAND "${HELPER_HOST_MANIFEST}" "${exe}" ${family} OUTPUT_FILE "${manifest}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "host_manifest failed (${status}); build it first: ninja host_manifest")
    endif()
    file(INSTALL "${manifest}" DESTINATION "${data_dir}${sub}" PERMISSIONS OWNER_READ OWNER_WRITE
         GROUP_READ WORLD_READ)
    set(manifest_${family} "${data_dir}${sub}/com.brivel.helper.json")
  endforeach()
  # A link in each browser's system folder. Links, not copies: in a Debian package files under
  # /etc become configuration files, which stay after removal and would keep naming an executable
  # that is gone. A link within the same top folder (/usr/lib/mozilla to /usr/share) is relative,
  # as Debian's policy asks.
  string(REPLACE "\n" ";" lines "${folders}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([a-z]+) (/.+)$")
      set(target "${manifest_${CMAKE_MATCH_1}}")
      set(link "${CMAKE_MATCH_2}/com.brivel.helper.json")
      string(REGEX MATCH "^/[^/]+" link_top "${link}")
      string(REGEX MATCH "^/[^/]+" target_top "${target}")
      if(link_top STREQUAL target_top)
        get_filename_component(link_dir "${link}" DIRECTORY)
        file(RELATIVE_PATH target "${link_dir}" "${target}")
      endif()
      install_link("${target}" "${link}")
    endif()
  endforeach()
endif()
