# The time the packages give every file they hold: the date of the
# changelog's latest entry, as dpkg-buildpackage takes it for its
# SOURCE_DATE_EPOCH, so that two builds of one tree make the same package
# bytes whenever and wherever they run.

# mailtools_changelog_epoch(FILE VAR): VAR is the time of FILE's first
# trailer line (" -- NAME <MAIL>  Tue, 22 Dec 2026 05:00:00 +0000") in
# seconds since 1970, the figure `dpkg-parsechangelog -STimestamp` prints.
function(mailtools_changelog_epoch file var)
  file(STRINGS ${file} trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
  set(date_re "[A-Za-z]+, +([0-9]+) ([A-Za-z]+) ([0-9]+) ([0-9]+):([0-9]+):([0-9]+) ([+-])([0-9][0-9])([0-9][0-9])$")
  if(NOT trailer MATCHES ">  ${date_re}")
    message(FATAL_ERROR "${file}: the first entry's trailer line has no date: '${trailer}'")
  endif()
  set(fields day month_name year hour minute second sign zone_hours zone_minutes)
  set(i 0)
  foreach(name ${fields})
    math(EXPR i "${i} + 1")
    set(${name} "${CMAKE_MATCH_${i}}")
  endforeach()
  # Without leading zeros, which math(EXPR) would not read as decimal.
  foreach(name ${fields})
    string(REGEX REPLACE "^0+([0-9])" "\\1" ${name} "${${name}}")
  endforeach()
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(FIND months ${month_name} month)
  if(month LESS 0)
    message(FATAL_ERROR "${file}: '${month_name}' is no month")
  endif()
  # Days since 1970-01-01 of a date in the proleptic Gregorian calendar,
  # counted in years that begin on 1 March (so that a leap day is a year's
  # last day).
  if(month LESS 2)
    math(EXPR y "${year} - 1")
    math(EXPR m "${month} + 10")
  else()
    set(y ${year})
    math(EXPR m "${month} - 2")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${m} + 2) / 5 + ${day} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  math(EXPR epoch "${days} * 86400 + ${hour} * 3600 + ${minute} * 60 + ${second}
                   - (${sign}1) * (${zone_hours} * 3600 + ${zone_minutes} * 60)")
  set(${var} ${epoch} PARENT_SCOPE)
endfunction()

# mailtools_changelog_version(FILE VAR): VAR is the version of FILE's first
# entry ("waffle-mail-tools (0.2) unstable; urgency=medium"), the figure
# `dpkg-parsechangelog -SVersion` prints.
function(mailtools_changelog_version file var)
  file(STRINGS ${file} heading REGEX "^[a-z0-9][a-z0-9.+-]* \\(" LIMIT_COUNT 1)
  if(NOT heading MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
    message(FATAL_ERROR "${file}: the first entry has no version: '${heading}'")
  endif()
  set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
