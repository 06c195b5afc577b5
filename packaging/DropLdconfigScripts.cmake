# Run by CPack after it has made the package (CPACK_POST_BUILD_SCRIPTS). CPack's DEB generator
# gives a package postinst and postrm scripts that run ldconfig as soon as a shared object lies in
# /usr/lib or in a folder right below it, as the modules in /usr/lib/ruvo do. ldconfig never looks
# in a private folder, so the scripts would only run for nothing on every install and removal
# (lintian: maintscript-calls-ldconfig); the package is made again from its own tree without them,
# and keeps no maintainer script at all.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(EXISTS "${path}")
      file(STRINGS "${path}" lines)
      list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \".*\" \\]; then|[ \t]*ldconfig|fi|)$")
      if(lines)
        message(FATAL_ERROR "${script} does more than run ldconfig: ${lines}")
      endif()
      file(REMOVE "${path}")
    endif()
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
