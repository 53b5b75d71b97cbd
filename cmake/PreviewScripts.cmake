# Writes OUTPUT, a C++ source that holds what the HTML preview inlines into
# its page (see plugin/output/PreviewScripts.h): three.js from THREE_DIR (the
# npm package "three": its core, its module build and the orbit controls)
# and the page's own script and style from PAGE_DIR.
#
# The module build imports the core as './three.core.js'; the page hands the
# modules over as blob: URLs, against which a relative name cannot be
# resolved, so the import is rewritten to the bare name 'three/core' that the
# page's import map gives the core.
#
#   cmake -DTHREE_DIR=... -DPAGE_DIR=... -DOUTPUT=... -P PreviewScripts.cmake
foreach(var THREE_DIR PAGE_DIR OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "PreviewScripts.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ "${THREE_DIR}/package.json" package)
string(JSON version GET "${package}" version)

file(READ "${THREE_DIR}/build/three.core.js" three_core)
file(READ "${THREE_DIR}/build/three.module.js" module)
string(REPLACE "'./three.core.js'" "'three/core'" three_module "${module}")
string(FIND "${three_module}" "three.core.js" left)
if(three_module STREQUAL module OR NOT left EQUAL -1)
  message(FATAL_ERROR "${THREE_DIR}/build/three.module.js does not import the core as './three.core.js' "
                      "(three ${version}): the HTML preview cannot inline it as it stands")
endif()
file(READ "${THREE_DIR}/examples/jsm/controls/OrbitControls.js" orbit_controls)
file(READ "${PAGE_DIR}/HtmlPreview.js" page_script)
file(READ "${PAGE_DIR}/HtmlPreview.css" page_style)

# Each text goes into the page as the content of a <script> or <style>
# element, which ends at the first "</script" or "</style" whatever the
# type; "<!--" and "<script" inside a script element change how the browser
# looks for that end. None of them may appear; each text also becomes a raw
# string literal, which must not hold its closing delimiter.
set(delimiter "preview_text")
foreach(name three_core three_module orbit_controls page_script page_style)
  string(TOLOWER "${${name}}" lower)
  foreach(forbidden "</script" "<!--" "<script" "</style" ")${delimiter}\"")
    string(FIND "${lower}" "${forbidden}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "the HTML preview's ${name} holds \"${forbidden}\", which would end its element early")
    endif()
  endforeach()
endforeach()

set(source "// Made by cmake/PreviewScripts.cmake from three.js ${version} and plugin/output/HtmlPreview.js and .css.\n")
string(APPEND source "#include \"plugin/output/PreviewScripts.h\"\n\nnamespace {\n")
foreach(name three_core three_module orbit_controls page_script page_style)
  string(APPEND source "const char ${name}_text[] = R\"${delimiter}(${${name}})${delimiter}\";\n")
endforeach()
string(APPEND source "} // namespace\n\n")
string(APPEND source "const std::string_view preview_three_version = \"${version}\";\n")
foreach(name three_core three_module orbit_controls page_script page_style)
  string(APPEND source "const std::string_view preview_${name}(${name}_text, sizeof ${name}_text - 1);\n")
endforeach()
file(WRITE "${OUTPUT}" "${source}")
