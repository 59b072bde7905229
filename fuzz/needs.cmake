# tvpc_sources_ready(OUT SOURCE): OUT is TRUE when every source that SOURCE
# names on its "// needs:" line exists, so that a fuzz target or benchmark
# joins the build as soon as the code it drives has landed. The missing
# ones are listed in <OUT>_MISSING.
function(tvpc_sources_ready out src)
  file(STRINGS ${src} needs_line LIMIT_COUNT 1 REGEX "^// needs:")
  string(REGEX REPLACE "^// needs:" "" needs "${needs_line}")
  separate_arguments(needs)
  set(missing)
  foreach(need ${needs})
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${need})
      list(APPEND missing ${need})
    endif()
  endforeach()
  if(missing)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
  set(${out}_MISSING "${missing}" PARENT_SCOPE)
endfunction()
