# The layers, from the bottom; scripts/check_layers.py reads the same order.
set(VARNEL_LAYERS
  base platform foundation gitengine store VarnelSketchPlugin/hostapi files VarnelSketchPlugin/host
  plugin zub zubapi desktop-api varneld/proto varneld/clients varnel-cli varneld VarnelSketchPlugin)

# varnel_function_sections(<target>)
#
# Compiles the library's functions each into a section of its own, so that
# the linker can place the ones that start-up and the listings run together
# (varnel_order_hot_symbols): with one section per file it could only move
# the whole code of every file that holds one of them, and a listing touched
# some 1.7 MB of our code to run 0.3 MB of it. Tests and benchmarks, which
# are not ordered, are compiled as they were, and so are the sanitizer
# builds, whose programs are for tests alone.
function(varnel_function_sections target)
  if(VARNEL_LINKER_LLD AND NOT VARNEL_SANITIZE AND NOT VARNEL_TSAN)
    target_compile_options(${target} PRIVATE -ffunction-sections)
  endif()
endfunction()

# varnel_layer(<name> [FOLDER <dir>] [DEPS <layers...>] [LIBS <libs...>] [TEST_LIBS <libs...>])
#
# One static library from every .cpp below the layer's folder, except tests
# (*_test.cpp), fuzz targets (*_fuzz.cpp) and program entry points (main.cpp).
# The tests of the layer form one test program, each test labelled with the
# layer; every fuzz target gets a bounded run in ctest.
function(varnel_layer name)
  cmake_parse_arguments(ARG "" "FOLDER" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${ARG_FOLDER}/*.cpp" "${ARG_FOLDER}/*.cc")
  # A layer folder inside this one (varneld/proto inside varneld) is a layer
  # of its own.
  foreach(other IN LISTS VARNEL_LAYERS)
    if(other MATCHES "^${name}/")
      list(FILTER all_sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${other}/")
    endif()
  endforeach()
  # So is a folder with a CMakeLists.txt of its own: its sources are its
  # own targets'.
  file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS "${ARG_FOLDER}/*/CMakeLists.txt")
  foreach(lists IN LISTS own_lists)
    get_filename_component(dir "${lists}" DIRECTORY)
    list(FILTER all_sources EXCLUDE REGEX "^${dir}/")
  endforeach()
  set(sources "")
  set(tests "")
  set(fuzzers "")
  foreach(src IN LISTS all_sources)
    get_filename_component(fname ${src} NAME)
    if(fname MATCHES "_test\\.cpp$")
      list(APPEND tests ${src})
    elseif(fname MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${src})
    elseif(fname STREQUAL "main.cpp" OR src MATCHES "/testdata/")
      # programs and fixtures are built elsewhere
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()

  string(REPLACE "/" "_" target ${name})
  set(target "varnel_${target}")
  # A layer without sources yet is an interface library, so that the layers
  # above can already name it.
  if(sources)
    add_library(${target} STATIC ${sources})
    varnel_function_sections(${target})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_compile_definitions(${target} ${scope} VARNEL_VERSION="${PROJECT_VERSION}")
  foreach(dep IN LISTS ARG_DEPS)
    string(REPLACE "/" "_" dep_target ${dep})
    target_link_libraries(${target} ${scope} varnel_${dep_target})
  endforeach()
  target_link_libraries(${target} ${scope} ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY VARNEL_LAYER_TARGETS ${target})

  if(VARNEL_BUILD_TESTS AND tests)
    set(test_target "${target}_tests")
    add_executable(${test_target} ${tests})
    target_link_libraries(${test_target} PRIVATE ${target} varnel_testutil ${ARG_TEST_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Listing a large test program under the sanitizers on a busy machine
    # takes far longer than the default five seconds.
    gtest_discover_tests(${test_target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES LABELS ${name} TIMEOUT 600
                 ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${VARNEL_TEST_BIN_DIR}")
  endif()

  if(VARNEL_BUILD_TESTS)
    foreach(fz IN LISTS fuzzers)
      get_filename_component(fz_name ${fz} NAME_WE)
      get_filename_component(fz_dir ${fz} DIRECTORY)
      set(fz_target "fuzz_${fz_name}")
      add_executable(${fz_target} ${fz})
      target_link_libraries(${fz_target} PRIVATE ${target} varnel_fuzz_main ${ARG_TEST_LIBS})
      # Seeds: the target's testdata folder, and those that a test of the
      # layer may write into the build tree before it runs.
      add_test(NAME fuzz.${fz_name}
               COMMAND ${fz_target} "${fz_dir}/testdata/${fz_name}" "${CMAKE_BINARY_DIR}/fuzz-seeds/${fz_name}")
      set_tests_properties(fuzz.${fz_name} PROPERTIES LABELS "fuzz;${name}" TIMEOUT 300)
    endforeach()
  endif()
endfunction()

# varnel_soname(<var> <library file>)
#
# Sets <var> to the name that the shared library `file` (a link name such as
# libcurl.so) is opened by at run time: libcurl.so.4.
function(varnel_soname var file)
  get_filename_component(real "${file}" REALPATH)
  get_filename_component(name "${real}" NAME)
  string(REGEX REPLACE "^(.*\\.so\\.[0-9]+).*$" "\\1" soname "${name}")
  set(${var} "${soname}" PARENT_SCOPE)
endfunction()

# varnel_program(<name> SOURCES ... DEPS ...)
#
# The programs link the RPC framework and what it stands on from their
# static archives (varnel_static_in_programs): loading its fifty shared
# libraries and resolving their symbols was half of the start-up of every
# command. A ThreadSanitizer build keeps them shared: they are not built with
# it, and its suppressions (scripts/tsan.supp) name them by library.
#
# Outside the sanitizer builds (whose run-times stand in for parts of the C++
# library) they also link the C++ library and the unwinder in, unless
# SHARED_CXX_RUNTIME says that a C++ library they load shares them: binding
# the C++ library's symbols and relocating it were most of what the dynamic
# loader did at each start. They record only the shared libraries they use,
# export no symbol of the archives they link, and their relative relocations
# are packed (varnel_pack_relocations).
function(varnel_program name)
  cmake_parse_arguments(ARG "SHARED_CXX_RUNTIME" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(NOT VARNEL_TSAN)
    set_target_properties(${name} PROPERTIES VARNEL_STATIC_LIBS ON)
  endif()
  if(NOT VARNEL_TSAN AND NOT VARNEL_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,--as-needed -Wl,--exclude-libs,ALL)
    if(NOT ARG_SHARED_CXX_RUNTIME)
      target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
    varnel_pack_relocations(${name})
    varnel_order_hot_symbols(${name})
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    string(REPLACE "/" "_" dep_target ${dep})
    target_link_libraries(${name} PRIVATE varnel_${dep_target})
  endforeach()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  # Every start runs all static initialisers once: kept in one range of the
  # program (.text.startup) rather than spread over all its code, they cost
  # a fifth fewer page faults at each start.
  if(VARNEL_LINKER_KEEPS_TEXT_PREFIX)
    target_link_options(${name} PRIVATE -Wl,-z,keep-text-section-prefix)
  endif()
endfunction()

# varnel_pack_relocations(<target>)
#
# Packs the program's relative relocations (DT_RELR) where the linker and
# the C library's loader can: the loader then reads a table of a few
# kilobytes at each start instead of one of megabytes, and the pages of that
# table no longer count in the program's resident memory. The linker of
# Debian 12 packs them without recording the need of the loader's version
# that reads them, which base/link/dt_relr.c adds.
function(varnel_pack_relocations target)
  if(VARNEL_PACKS_RELOCATIONS)
    target_link_options(${target} PRIVATE -Wl,--pack-dyn-relocs=relr)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/base/link/dt_relr.c)
  endif()
endfunction()

# varnel_order_hot_symbols(<target>)
#
# Places the functions that the programs run at start and in the listings
# (cmake/hot_symbols.txt, written by scripts/hot_symbols.sh) together at the
# front of the program's code. A command touched a few thousand functions
# spread over all of it, and every page it touched counted in its resident
# memory: 4 to 5 MB less for a listing. The list names what a profile saw;
# names that have since left the code are skipped, so the linker's warning
# for each of them is turned off for this list alone.
function(varnel_order_hot_symbols target)
  set(list "${CMAKE_SOURCE_DIR}/cmake/hot_symbols.txt")
  if(VARNEL_LINKER_LLD AND EXISTS "${list}")
    target_link_options(${target} PRIVATE "-Wl,--symbol-ordering-file=${list}" -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${list}")
  endif()
endfunction()

# varnel_position_independent(<target>)
#
# Builds the target and every layer it links as position-independent code,
# so that a loadable module can link them in.
function(varnel_position_independent target)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${current} INTERFACE_LINK_LIBRARIES)
    else()
      set_target_properties(${current} PROPERTIES POSITION_INDEPENDENT_CODE ON)
      get_target_property(deps ${current} LINK_LIBRARIES)
    endif()
    foreach(dep IN LISTS deps)
      if(dep MATCHES "^varnel_")
        list(APPEND pending ${dep})
      endif()
    endforeach()
  endwhile()
endfunction()

include(GoogleTest)

# varnel_static_in_programs(<var> <imported targets...> [PRIVATE <libraries...>])
#
# Sets <var> to link items for the given imported libraries: their shared
# libraries for a target whose VARNEL_STATIC_LIBS property is off (layers,
# tests), and for one where it is on (the programs) the static archive of
# each of them, and of everything they link, that has one beside its shared
# library, in one group that the linker rescans (the archives refer to each
# other in circles); what has no archive, and zlib, stay shared. (OpenSSL's
# copy in a program is its own: the libraries opened later, libcurl's TLS,
# bind to the shared OpenSSL, since a program exports no symbol of the
# archives it links, see varnel_program.) PRIVATE names what the
# static archives need beyond what their targets say (the libraries that a
# shared library records for itself): plain names, or paths of shared
# libraries that have no link name.
function(varnel_static_in_programs var)
  cmake_parse_arguments(ARG "" "" "PRIVATE" ${ARGN})
  set(targets ${ARG_UNPARSED_ARGUMENTS})
  set(pending ${targets} ${ARG_PRIVATE})
  set(seen "")
  set(archives "")
  set(shared "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(NOT TARGET ${current})
      # A plain library name, a path or a flag.
      string(REGEX REPLACE "^-l" "" lib_name "${current}")
      if(lib_name MATCHES "^[a-z][a-z0-9_+-]*$" AND NOT lib_name MATCHES "^(c|m|dl|rt|pthread|atomic|z)$")
        find_library(VARNEL_ARCHIVE_${lib_name} NAMES lib${lib_name}.a)
        if(VARNEL_ARCHIVE_${lib_name})
          list(APPEND archives "${VARNEL_ARCHIVE_${lib_name}}")
          continue()
        endif()
      elseif(current MATCHES "\\.so[.0-9]*$")
        string(REGEX REPLACE "\\.so[.0-9]*$" ".a" archive "${current}")
        get_filename_component(base_name "${current}" NAME)
        if(EXISTS "${archive}" AND NOT base_name MATCHES "^libz\\.so")
          list(APPEND archives "${archive}")
          continue()
        endif()
      endif()
      list(APPEND shared "${current}")
      continue()
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    get_target_property(type ${current} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(location ${current} LOCATION)
      list(APPEND pending "${location}")
    endif()
    get_target_property(deps ${current} INTERFACE_LINK_LIBRARIES)
    if(deps)
      foreach(dep IN LISTS deps)
        # The imported targets name their dependencies through
        # $<LINK_ONLY:...>.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
        list(APPEND pending "${dep}")
      endforeach()
    endif()
  endwhile()
  list(JOIN archives "," group)
  set(static "$<BOOL:$<TARGET_PROPERTY:VARNEL_STATIC_LIBS>>")
  set(${var} "$<${static}:$<LINK_GROUP:RESCAN,${group}>>")
  foreach(item IN LISTS shared)
    list(APPEND ${var} "$<${static}:${item}>")
  endforeach()
  foreach(item IN LISTS targets)
    list(APPEND ${var} "$<$<NOT:${static}>:${item}>")
  endforeach()
  set(${var} "${${var}}" PARENT_SCOPE)
endfunction()

# varnel_proto(<target> <proto files...> [GRPC] [IMPORT_ROOT <dir>] [REGISTRY <target>])
#
# Generates the C++ of Protocol Buffers files (and their gRPC stubs with GRPC)
# into the build's generated/ folder, keeping the proto's folder below the
# project root, and builds them into a static library. The files are named,
# and import each other, relative to IMPORT_ROOT (the project root by
# default): that name is the one their descriptors register under. Generation
# reruns when a proto file of the call changes.
#
# With REGISTRY and REGISTER (a function's qualified name), the registrations
# of every file's descriptor in the generated pool (each parses its file
# whole) are built into a library of their own by that name, for what looks
# the files up by name before using their records (a reflection service):
# calling REGISTER registers them all, once. Without a call a file registers
# when its records are first reflected on, which is all that the records' own
# code needs; a static initialiser would parse them all at every start of
# every program that links them, also of those that never serve.
function(varnel_proto target)
  cmake_parse_arguments(ARG "GRPC" "IMPORT_ROOT;REGISTRY;REGISTER" "" ${ARGN})
  find_package(Protobuf REQUIRED)
  if(ARG_IMPORT_ROOT)
    get_filename_component(root ${ARG_IMPORT_ROOT} ABSOLUTE)
  else()
    set(root ${CMAKE_SOURCE_DIR})
  endif()
  file(RELATIVE_PATH root_rel ${CMAKE_SOURCE_DIR} ${root})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/${root_rel})
  set(all_protos "")
  foreach(proto IN LISTS ARG_UNPARSED_ARGUMENTS)
    get_filename_component(abs ${proto} ABSOLUTE)
    list(APPEND all_protos ${abs})
  endforeach()
  set(generated "")
  set(registrations "")
  set(register_functions "")
  foreach(abs IN LISTS all_protos)
    file(RELATIVE_PATH rel ${root} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(outs ${out_dir}/${base}.pb.cc ${out_dir}/${base}.pb.h)
    set(registration_step "")
    if(ARG_REGISTRY)
      set(registration ${out_dir}/${base}.pb.registration.cc)
      string(MAKE_C_IDENTIFIER "${ARG_REGISTRY}_${base}" function)
      list(APPEND registrations ${registration})
      list(APPEND register_functions ${function})
      list(APPEND outs ${registration})
      set(registration_step COMMAND ${CMAKE_COMMAND} -DSOURCE=${out_dir}/${base}.pb.cc -DHEADER=${base}.pb.h
          -DOUT=${registration} -DFUNCTION=${function} -P ${CMAKE_SOURCE_DIR}/cmake/proto_registration.cmake)
    endif()
    set(plugin_args "")
    if(ARG_GRPC)
      list(APPEND outs ${out_dir}/${base}.grpc.pb.cc ${out_dir}/${base}.grpc.pb.h)
      find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
      set(plugin_args --grpc_out=${out_dir} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    # Every file of the call is a dependency: a file's generated code
    # follows the records that it imports.
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND protobuf::protoc --proto_path=${root} --cpp_out=${out_dir} ${plugin_args} ${rel}
      ${registration_step}
      DEPENDS ${all_protos} ${CMAKE_SOURCE_DIR}/cmake/proto_registration.cmake
      WORKING_DIRECTORY ${root}
      COMMENT "Generating C++ from ${rel}")
    list(APPEND generated ${outs})
  endforeach()
  if(registrations)
    list(REMOVE_ITEM generated ${registrations})
  endif()
  add_library(${target} STATIC ${generated})
  varnel_function_sections(${target})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
  if(ARG_GRPC)
    find_package(gRPC CONFIG REQUIRED)
    varnel_static_in_programs(libs protobuf::libprotobuf gRPC::grpc++)
  else()
    varnel_static_in_programs(libs protobuf::libprotobuf)
  endif()
  target_link_libraries(${target} PUBLIC ${libs})
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target} PRIVATE -w)
  if(ARG_REGISTRY)
    if(NOT ARG_REGISTER MATCHES "^(.+)::([A-Za-z0-9_]+)$")
      message(FATAL_ERROR "varnel_proto(${target}): REGISTRY needs REGISTER <namespace>::<function>")
    endif()
    set(register_namespace ${CMAKE_MATCH_1})
    set(register_name ${CMAKE_MATCH_2})
    set(declarations "")
    set(calls "")
    foreach(function IN LISTS register_functions)
      string(APPEND declarations "void ${function}();\n")
      string(APPEND calls "    ${function}();\n")
    endforeach()
    set(all ${out_dir}/${ARG_REGISTRY}.cc)
    file(GENERATE OUTPUT ${all} CONTENT "// Generated: registers every schema file of ${target} in the generated pool.
#include <mutex>

${declarations}
namespace ${register_namespace} {

void ${register_name}() {
  static std::once_flag once;
  std::call_once(once, [] {
${calls}  });
}

}  // namespace ${register_namespace}
")
    add_library(${ARG_REGISTRY} STATIC ${registrations} ${all})
    target_link_libraries(${ARG_REGISTRY} PUBLIC ${target})
    target_compile_options(${ARG_REGISTRY} PRIVATE -w)
  endif()
endfunction()
