# tamber_x_list(<header> <line regex> <name regex> <macro> <output> <what>)
# Writes <output>, a header that defines <macro>(X) as X(name) for every line
# of <header> that matches <line regex>, the name being the first group of
# <name regex> in it; configure runs again when <header> changes. So a list
# that the code needs of a header's declarations never falls behind them.
function(tamber_x_list header line_regex name_regex macro output what)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  file(STRINGS ${header} lines REGEX "${line_regex}")
  set(entries "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "${name_regex}" match "${line}")
    string(APPEND entries " \\\n    X(${CMAKE_MATCH_1})")
  endforeach()
  get_filename_component(header_name ${header} NAME)
  get_filename_component(output_name ${output} NAME)
  string(MAKE_C_IDENTIFIER "${output_name}" guard)
  string(TOUPPER "${guard}" guard)
  file(CONFIGURE OUTPUT ${output} @ONLY CONTENT
"/* Made by the build from @header_name@: @what@. */
#ifndef @guard@
#define @guard@
#define @macro@(X)@entries@
#endif
")
endfunction()
