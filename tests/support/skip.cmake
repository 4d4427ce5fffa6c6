# Stands in for a test that this build could not make:
#   cmake -DNAME=Test.Name -DREASON=... -DALLOWED=tests/ci-allowed-skips.txt -P skip.cmake
# Outside CI it reports a skip (ctest matches "factorize-tests: skipped");
# with CI=true it fails, unless NAME is on the list of allowed skips.
file(STRINGS "${ALLOWED}" lines REGEX "^${NAME}\t")
if("$ENV{CI}" MATCHES "^(true|1)$" AND NOT lines)
  message(FATAL_ERROR "factorize-tests: FAILED: ${NAME} was not built, and with CI=true a skip is a failure: ${REASON}")
endif()
message("factorize-tests: skipped ${NAME}: ${REASON}")
