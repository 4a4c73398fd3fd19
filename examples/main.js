// The sample bundle: prints the build configuration the app was built with.
const config = NativeModules.NuvarelBuildConfig;
const keys = ['UAT', 'APP_NAME', 'CLIENT', 'BRAND', 'API_ENDPOINT', 'WEBREADER', 'ADOBE_ID', 'ADOBE_ENV',
    'LOAD_ADOBE_SDK', 'FORCE_IS_DEVELOPER', 'BRANCH_NAME'];
console.log('build configuration of ' + config.APP_NAME);
for (const key of keys)
    console.log(key + ' = ' + config[key]);
