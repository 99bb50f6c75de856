# Installs a build into a fresh prefix and builds examples/first_page.c against the installed copy twice, through the
# CMake package and through pkg-config, and runs both; checks that the installed libvym_velk finds librevorav beside
# it; then builds the libraries alone as static ones and does the same with them.
# usage: cmake -DBUILD=<build dir> -DWORK=<scratch dir> -DSOURCE=<source dir> -DCC=<C compiler> -DCXX=<C++ compiler>
#              -DBUILD_TYPE=<type> -DWERROR=<ON|OFF> -DGENERATOR=<gen> -DPKG_CONFIG=<pkg-config>
#              [-DSANITIZE=<sanitizers>]
#              -P check_install.cmake
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(failed)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "${command} failed:\n${out}")
    endif()
    set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})

file(GLOB libdir LIST_DIRECTORIES true ${prefix}/lib*)
foreach(file
        libvym_velk.so libvym_velk.so.2 libvym_velk.so.2.7.0 librevorav.so librevorav.so.2 librevorav.so.2.7.0
        cmake/vym_velk/vym_velkConfig.cmake cmake/vym_velk/vym_velkConfigVersion.cmake pkgconfig/vym_velk.pc)
    if(NOT EXISTS ${libdir}/${file})
        message(FATAL_ERROR "the install lacks ${file}")
    endif()
endforeach()
foreach(header vym_velk/builder.h vym_velk/renderer.h vym_velk/spool.h revorav/memory.h)
    if(NOT EXISTS ${prefix}/include/${header})
        message(FATAL_ERROR "the install lacks the header ${header}")
    endif()
endforeach()

set(flags "")
if(SANITIZE)
    set(flags "-fsanitize=${SANITIZE}")
endif()
separate_arguments(c_flags UNIX_COMMAND "${flags}")
set(first_page ${SOURCE}/examples/first_page.c)

# Builds first_page against the copy installed in <prefix>, through the CMake package and through pkg-config, and runs
# both with <environment> (a list of VAR=value).
function(check_first_page prefix name pkg_config_option environment)
    file(GLOB libdir LIST_DIRECTORIES true ${prefix}/lib*)
    run(${CMAKE_COMMAND} -S ${SOURCE}/tests/install/consumer -B ${WORK}/${name}-package -G ${GENERATOR}
        -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${flags}" -DCMAKE_PREFIX_PATH=${prefix} -DFIRST_PAGE=${first_page})
    run(${CMAKE_COMMAND} --build ${WORK}/${name}-package)
    run(${CMAKE_COMMAND} -E env ${environment} ${WORK}/${name}-package/first_page)
    message(STATUS "${name}, CMake package: ${output}")

    run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig ${PKG_CONFIG} ${pkg_config_option} --cflags --libs
        vym_velk)
    string(STRIP "${output}" pkg_flags)
    separate_arguments(pkg_flags UNIX_COMMAND "${pkg_flags}")
    run(${CC} -std=c11 ${c_flags} ${first_page} ${pkg_flags} -o ${WORK}/${name}-first_page)
    run(${CMAKE_COMMAND} -E env ${environment} ${WORK}/${name}-first_page)
    message(STATUS "${name}, pkg-config: ${output}")
endfunction()

check_first_page(${prefix} shared "" "LD_LIBRARY_PATH=${libdir}")

# Loaded by its path alone, with no search path set, libvym_velk finds librevorav through its own run path.
set(loader ${WORK}/load_by_path.c)
file(WRITE ${loader} "#include <dlfcn.h>\n#include <stdio.h>\n"
    "int main(int argc, char** argv) {\n"
    "    void* library = dlopen(argv[1], RTLD_NOW);\n"
    "    if (!library || !dlsym(library, \"VELK_builder_initialise\")) { puts(dlerror()); return 1; }\n"
    "    return argc == 2 ? 0 : 1;\n}\n")
run(${CC} ${c_flags} ${loader} -o ${WORK}/load_by_path -ldl)
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${WORK}/load_by_path ${libdir}/libvym_velk.so.2)

# The libraries alone, as static ones: a host links them with nothing of them left to find at run time. The sanitizer
# builds leave this to the release build, as it builds the libraries a second time.
if(SANITIZE)
    return()
endif()
set(static_prefix ${WORK}/static-prefix)
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/static-build -G ${GENERATOR} -DBUILD_SHARED_LIBS=OFF
    -DVELK_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
    -DVELK_WERROR=${WERROR})
run(${CMAKE_COMMAND} --build ${WORK}/static-build)
run(${CMAKE_COMMAND} --install ${WORK}/static-build --prefix ${static_prefix})
file(GLOB static_libdir LIST_DIRECTORIES true ${static_prefix}/lib*)
foreach(file libvym_velk.a librevorav.a cmake/vym_velk/vym_velkConfig.cmake pkgconfig/vym_velk.pc)
    if(NOT EXISTS ${static_libdir}/${file})
        message(FATAL_ERROR "the static install lacks ${file}")
    endif()
endforeach()
check_first_page(${static_prefix} static --static "--unset=LD_LIBRARY_PATH")
