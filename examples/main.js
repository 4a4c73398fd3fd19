// The sample bundle: the newspaper reader showing the sample edition, the build
// configuration, a slot of background time and the automatic-download task.
//
// The build puts the sample edition's publication description in front of this file as
// SAMPLE_EDITION (the bundle has no file access), with absolute paths to its PDF pages,
// previews and overlay badges.
'use strict';

const BuildConfig = NativeModules.NuvarelBuildConfig;
const Background = NativeModules.NuvarelAppBackground;

const CONFIG_KEYS = ['UAT', 'APP_NAME', 'CLIENT', 'BRAND', 'API_ENDPOINT', 'WEBREADER', 'ADOBE_ID', 'ADOBE_ENV',
    'LOAD_ADOBE_SDK', 'FORCE_IS_DEVELOPER', 'BRANCH_NAME'];

const READER_EVENTS = ['onActivePageChanged', 'onClick', 'onPercentageInViewChanged'];

function logBuildConfiguration() {
    console.log('build configuration of ' + BuildConfig.APP_NAME);
    for (const key of CONFIG_KEYS)
        console.log(key + ' = ' + BuildConfig[key]);
}

// Run as a plain file (--bundle examples/main.js) there is no edition: the reader is empty.
function sampleEdition() {
    if (typeof SAMPLE_EDITION !== 'undefined')
        return SAMPLE_EDITION;
    console.warn('this bundle carries no sample edition; build/bin/main.jsbundle does');
    return { id: 0, pages: [] };
}

// The front page's preview stands in for any page that has no preview of its own.
function placeholderPath(publication) {
    const withPreview = publication.pages.find(function (page) { return typeof page.imagePath === 'string'; });
    return withPreview ? withPreview.imagePath : null;
}

// One console line per event: its name and its body as JSON.
function eventLoggers() {
    const handlers = {};
    for (const name of READER_EVENTS)
        handlers[name] = function (body) { console.log(name + ' ' + JSON.stringify(body)); };
    return handlers;
}

// The reader fills the root view (no frame): single pages in portrait, spreads in
// landscape on a pad.
function showReader(rootTag, publication) {
    const props = Object.assign({
        publication: publication,
        dualPageModeAllowed: true,
        showDebugOutlines: false,
        pagePlaceholderPath: placeholderPath(publication),
    }, eventLoggers());
    const reader = UIManager.createView('RCTRavorezIvidad', props);
    UIManager.setChildren(rootTag, [reader]);
    console.log('reader: edition ' + publication.id + ', ' + publication.pages.length + ' pages');
}

// Work that must not be cut off if the user leaves the app runs inside a background slot.
function withBackgroundTime(work) {
    Background.startBackgroundTask();
    console.log('background slot opened');
    try {
        work();
    } finally {
        Background.endBackgroundTask();
        console.log('background slot closed');
    }
}

function runAutomaticDownload(identifier) {
    console.log('automatic download launched: ' + identifier);
    setTimeout(function () {
        Background.finishAutomaticDownload(true);
        console.log('automatic download finished');
    }, 100);
}

// The system launches the task when it sees fit; the promise resolves then.
function requestAutomaticDownload() {
    Background.startAutomaticDownloadTask('automatic-download')
        .then(runAutomaticDownload)
        .catch(function (error) {
            console.log('automatic download not scheduled: ' + error.code + ' ' + error.message);
        });
    console.log('automatic download requested');
}

function start(rootTag) {
    showReader(rootTag, sampleEdition());
    withBackgroundTime(function () { console.log('saving the reading position'); });
    requestAutomaticDownload();
}

logBuildConfiguration();
AppRegistry.registerComponent('nuvarelAppV4', start);
