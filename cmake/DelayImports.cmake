# An installer is often run from a Downloads folder: a DLL that is not one of Windows' known
# DLLs and sits in the import table can be planted beside the program and is loaded before any
# of its code runs. libcurl links three such DLLs, bcrypt, crypt32 and winmm; they are linked through
# delay-load import libraries instead, so they are loaded on first use, after platform::init()
# has limited loading to the system directory.
function(tarnel_delay_imports)
  find_program(TARNEL_MINGW_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
  find_program(TARNEL_MINGW_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
  set(dir ${CMAKE_BINARY_DIR}/delayimp)
  file(MAKE_DIRECTORY ${dir})
  get_target_property(libs CURL::libcurl INTERFACE_LINK_LIBRARIES)
  foreach(dll bcrypt crypt32 winmm)
    find_library(import_${dll} NAMES lib${dll}.a REQUIRED)
    execute_process(COMMAND ${TARNEL_MINGW_NM} -g --defined-only ${import_${dll}}
                    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL " I __imp_[A-Za-z0-9_]+" imports "${symbols}")
    list(TRANSFORM imports REPLACE " I __imp_" "")
    list(REMOVE_DUPLICATES imports)
    list(JOIN imports "\n" exports)
    file(WRITE ${dir}/${dll}.def "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
    set(delayed ${dir}/lib${dll}_delay.a)
    execute_process(COMMAND ${TARNEL_MINGW_DLLTOOL} --input-def ${dir}/${dll}.def
                            --dllname ${dll}.dll --output-delaylib ${delayed}
                    COMMAND_ERROR_IS_FATAL ANY)
    list(TRANSFORM libs REPLACE "^(\\$<LINK_ONLY:)?${dll}(>)?$" "\\1${delayed}\\2")
  endforeach()
  set_target_properties(CURL::libcurl PROPERTIES INTERFACE_LINK_LIBRARIES "${libs}")
endfunction()
