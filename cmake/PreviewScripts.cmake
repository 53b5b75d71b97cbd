# Writes OUTPUT, a C++ source that holds what the HTML preview inlines into
# its page (see map/PreviewScripts.h): BUNDLE, the page's viewer
# (HtmlPreview.js) bundled by esbuild with the parts of three.js it uses and
# minified, three.js's version from THREE_DIR (the npm package "three") and
# the page's style from PAGE_DIR.
#
#   cmake -DTHREE_DIR=... -DBUNDLE=... -DPAGE_DIR=... -DOUTPUT=... -P PreviewScripts.cmake
foreach(var THREE_DIR BUNDLE PAGE_DIR OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "PreviewScripts.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ "${THREE_DIR}/package.json" package)
string(JSON version GET "${package}" version)
file(READ "${BUNDLE}" page_script)
file(READ "${PAGE_DIR}/HtmlPreview.css" page_style)

# Each text goes into the page as the content of a <script> or <style>
# element, which ends at the first "</script" or "</style" whatever the
# type; "<!--" and "<script" inside a script element change how the browser
# looks for that end. None of them may appear; each text also becomes a raw
# string literal, which must not hold its closing delimiter.
set(delimiter "preview_text")
foreach(name page_script page_style)
  string(TOLOWER "${${name}}" lower)
  foreach(forbidden "</script" "<!--" "<script" "</style" ")${delimiter}\"")
    string(FIND "${lower}" "${forbidden}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "the HTML preview's ${name} holds \"${forbidden}\", which would end its element early")
    endif()
  endforeach()
endforeach()

set(source "// Made by cmake/PreviewScripts.cmake from the bundle of map/HtmlPreview.js with three.js ${version}, and HtmlPreview.css.\n")
string(APPEND source "#include \"map/PreviewScripts.h\"\n\nnamespace {\n")
foreach(name page_script page_style)
  string(APPEND source "const char ${name}_text[] = R\"${delimiter}(${${name}})${delimiter}\";\n")
endforeach()
string(APPEND source "} // namespace\n\n")
string(APPEND source "const std::string_view preview_three_version = \"${version}\";\n")
foreach(name page_script page_style)
  string(APPEND source "const std::string_view preview_${name}(${name}_text, sizeof ${name}_text - 1);\n")
endforeach()
file(WRITE "${OUTPUT}" "${source}")
