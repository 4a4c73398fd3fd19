// The sample bundle: a stand-in front page of coloured blocks on the headless device, the
// build configuration, a slot of background time and the automatic-download task.
// The newspaper reader will take the place of the front page.
'use strict';

const BuildConfig = NativeModules.NuvarelBuildConfig;
const Background = NativeModules.NuvarelAppBackground;

const CONFIG_KEYS = ['UAT', 'APP_NAME', 'CLIENT', 'BRAND', 'API_ENDPOINT', 'WEBREADER', 'ADOBE_ID', 'ADOBE_ENV',
    'LOAD_ADOBE_SDK', 'FORCE_IS_DEVELOPER', 'BRANCH_NAME'];

const PAPER = '#f4f1ea';
const MASTHEAD = '#1a2b4c';
const TILE_COLORS = ['#d32f2f', '#388e3c', '#1976d2', '#fbc02d', '#7b1fa2', '#00897b'];

// Points. The masthead is wider than any screen, so it spans portrait and landscape alike
// (the window cuts off the rest).
const MASTHEAD_FRAME = { x: 0, y: 0, width: 2048, height: 64 };
const TILE = { left: 15, top: 84, size: 110, gap: 10, columns: 3 };

function logBuildConfiguration() {
    console.log('build configuration of ' + BuildConfig.APP_NAME);
    for (const key of CONFIG_KEYS)
        console.log(key + ' = ' + BuildConfig[key]);
}

function colorView(color, frame) {
    return UIManager.createView('RavorezIvidadView', frame ? { color: color, frame: frame } : { color: color });
}

function tileFrame(index) {
    const column = index % TILE.columns;
    const row = Math.floor(index / TILE.columns);
    const step = TILE.size + TILE.gap;
    return { x: TILE.left + column * step, y: TILE.top + row * step, width: TILE.size, height: TILE.size };
}

// The page fills the root view (no frame), the masthead and tiles lie on it.
function showFrontPage(rootTag) {
    const page = colorView(PAPER);
    const masthead = colorView(MASTHEAD, MASTHEAD_FRAME);
    const tiles = TILE_COLORS.map(function (color, index) { return colorView(color, tileFrame(index)); });
    UIManager.setChildren(page, [masthead].concat(tiles));
    UIManager.setChildren(rootTag, [page]);
    console.log('front page: masthead and ' + tiles.length + ' tiles');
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
    showFrontPage(rootTag);
    withBackgroundTime(function () { console.log('saving the reading position'); });
    requestAutomaticDownload();
}

logBuildConfiguration();
AppRegistry.registerComponent('nuvarelAppV4', start);
