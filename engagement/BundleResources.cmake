# Puts the engagement bundle next to the app (cmake -P):
#   BIN/QoSDKResources.bundle/zorv_index.html   the loader page
#   BIN/nuvarel-qo-sdk.min.js (also in the resource bundle) and BIN/survey/   built-in copies
#   BIN/qo-bundle/production/sdk.zip            the same script and survey as version
#                                               "1.1.0-served", zipped for the sample server
# Inputs: SOURCE (engagement/resources), BIN, WORK (a scratch folder).
file(MAKE_DIRECTORY ${BIN}/QoSDKResources.bundle ${BIN}/survey ${BIN}/qo-bundle/production)
file(COPY_FILE ${SOURCE}/zorv_index.html ${BIN}/QoSDKResources.bundle/zorv_index.html ONLY_IF_DIFFERENT)
file(COPY_FILE ${SOURCE}/nuvarel-qo-sdk.min.js ${BIN}/QoSDKResources.bundle/nuvarel-qo-sdk.min.js ONLY_IF_DIFFERENT)
file(COPY_FILE ${SOURCE}/nuvarel-qo-sdk.min.js ${BIN}/nuvarel-qo-sdk.min.js ONLY_IF_DIFFERENT)
file(GLOB survey_files ${SOURCE}/survey/*)
foreach(f ${survey_files})
  get_filename_component(name ${f} NAME)
  file(COPY_FILE ${f} ${BIN}/survey/${name} ONLY_IF_DIFFERENT)
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/content/survey)
file(READ ${SOURCE}/nuvarel-qo-sdk.min.js script)
string(REPLACE "SDK_VERSION:\"1.0.0\"" "SDK_VERSION:\"1.1.0-served\"" served "${script}")
if(served STREQUAL script)
  message(FATAL_ERROR "nuvarel-qo-sdk.min.js has no SDK_VERSION:\"1.0.0\" to replace")
endif()
file(WRITE ${WORK}/content/nuvarel-qo-sdk.min.js "${served}")
foreach(f ${survey_files})
  get_filename_component(name ${f} NAME)
  file(COPY_FILE ${f} ${WORK}/content/survey/${name})
endforeach()
find_program(ZIP zip REQUIRED)
file(REMOVE ${WORK}/sdk.zip)
execute_process(COMMAND ${ZIP} -q -r -X ${WORK}/sdk.zip . WORKING_DIRECTORY ${WORK}/content RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "zip failed")
endif()
file(RENAME ${WORK}/sdk.zip ${BIN}/qo-bundle/production/sdk.zip)
