// The sample bundle: the newspaper reader showing the sample edition, the build
// configuration, a slot of background time, the automatic-download task, and a round of
// file work in the app's home through Haulix (one "haulix: ..." line per step).
//
// When Documents/edition-server.json names a server ({"baseUrl": "http://..."}, written by
// scripts/run.sh), the edition's files come from there: the reader starts with pages that
// have no files yet, the previews are downloaded, then the pages, front page first, four at
// a time, into Documents/edition, with one "transfer: ..." line per state, progress and
// callback; the publication is sent to the reader again as each file lands.
//
// The engagement SDK starts with a tag (in debug mode when scripts/run.sh put a debug stream
// address in front of the bundle as QO_DEBUG_STREAM), and each active-page change is tracked
// with the sample edition as a QoBundle; each answer is logged ("qo: ...").
//
// The build puts the sample edition's publication description in front of this file as
// SAMPLE_EDITION, with absolute paths to its PDF pages, previews and overlay badges.
'use strict';

const BuildConfig = NativeModules.NuvarelBuildConfig;
const Background = NativeModules.NuvarelAppBackground;
const Haulix = NativeModules.Haulix;
const QoSdk = NativeModules.QoSdk;

const QO_TAG = 'nuvarel-sample-reader';
const QO_SECTIONS = ['Front', 'News', 'News', 'World', 'Business', 'Culture', 'Sport', 'Back'];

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
        handlers[name] = function (body) {
            console.log(name + ' ' + JSON.stringify(body));
            measureReaderEvent(name, body);
        };
    return handlers;
}

async function startEngagement() {
    const stream = typeof QO_DEBUG_STREAM === 'string' ? QO_DEBUG_STREAM : '';
    if (stream)
        console.log('qo: debug ' + await QoSdk.enableDebug(true, stream) + ', stream ' + stream);
    console.log('init ' + await QoSdk.init(QO_TAG));
}

// The page's share in view as the reader last reported it, by page identifier.
const pageShares = new Map();

// "2024-05-15T06:00:00" from the edition's identifier 20240515.
function editionDateTime(id) {
    const digits = String(id);
    if (!/^\d{8}$/.test(digits))
        return digits;
    return digits.slice(0, 4) + '-' + digits.slice(4, 6) + '-' + digits.slice(6, 8) + 'T06:00:00';
}

// The sample edition as the engagement SDK describes an issue, with the pages in view.
function qoBundle(publication, pageIds) {
    const positions = new Map(publication.pages.map(function (page, index) { return [page.publicationPageId, index + 1]; }));
    return {
        bundleReference: 'courier-' + publication.id,
        bundleDateTime: editionDateTime(publication.id),
        bundleName: 'The Nuvarel Courier, ' + editionDateTime(publication.id).slice(0, 10),
        editionName: 'Sample edition',
        productName: 'Nuvarel',
        publication: {
            publicationReference: 'nuvarel-courier',
            publicationName: 'The Nuvarel Courier',
            format: 'replica',
            type: 'newspaper',
            pages: pageIds.map(function (id) {
                const position = positions.get(id) || 0;
                return {
                    pageReference: String(id),
                    pagePosition: position,
                    section: QO_SECTIONS[Math.min(Math.max(position - 1, 0), QO_SECTIONS.length - 1)],
                    percentageInView: pageShares.has(id) ? pageShares.get(id) : 100,
                    articles: [],
                };
            }),
        },
    };
}

// Reader events that also go to the engagement SDK.
function engagementHandlers(publication, loggers) {
    return {
        onPercentageInViewChanged: function (body) {
            loggers.onPercentageInViewChanged(body);
            for (const area of body.visiblePages || [])
                pageShares.set(area.publicationPageId, area.viewContainsPagePercentage);
        },
        onActivePageChanged: function (body) {
            loggers.onActivePageChanged(body);
            const pageIds = body.publicationPageIds || [];
            QoSdk.track(qoBundle(publication, pageIds), 'reader', 'pages ' + pageIds.join(' '), { userReference: 'sample-reader', type: 'subscriber' })
                .then(function (answer) { console.log('qo: track pages ' + pageIds.join(' ') + ': ' + answer); });
        },
    };
}

// The reader fills the root view (no frame): single pages in portrait, spreads in
// landscape on a pad.
function showReader(rootTag, publication) {
    const loggers = eventLoggers();
    const props = Object.assign({
        publication: publication,
        dualPageModeAllowed: true,
        showDebugOutlines: false,
        pagePlaceholderPath: placeholderPath(publication),
    }, loggers, engagementHandlers(sampleEdition(), loggers));
    const reader = UIManager.createView('RCTRavorezIvidad', props);
    UIManager.setChildren(rootTag, [reader]);
    console.log('reader: edition ' + publication.id + ', ' + publication.pages.length + ' pages');
    return reader;
}

// The server's base URL from Documents/edition-server.json; null without the file.
async function editionServer() {
    try {
        const text = await Haulix.readFile(Haulix.DocumentDir + '/edition-server.json', 'utf8');
        const baseUrl = JSON.parse(text).baseUrl;
        return typeof baseUrl === 'string' && baseUrl ? baseUrl.replace(/\/+$/, '') : null;
    } catch (error) {
        return null;
    }
}

function fileName(path) {
    return path.substring(path.lastIndexOf('/') + 1);
}

// The edition as the server has it: the same pages, none with a file yet.
function editionWithoutFiles(local) {
    return {
        id: local.id,
        pages: local.pages.map(function (page) {
            const copy = Object.assign({}, page);
            delete copy.pdfPath;
            delete copy.imagePath;
            return copy;
        }),
    };
}

function logTransferEvents() {
    DeviceEvents.addListener('HaulixState', function (e) {
        console.log('transfer: ' + e.taskId + ' state ' + e.status + ' ' + (e.headers ? e.headers['Content-Type'] : ''));
    });
    DeviceEvents.addListener('HaulixProgress', function (e) {
        console.log('transfer: ' + e.taskId + ' progress ' + e.written + '/' + e.total);
    });
}

// One file from the server into `target`; true when it landed.
function download(baseUrl, name, target) {
    const taskId = name;
    Haulix.enableProgressReport(taskId, 100, 4);
    return new Promise(function (resolve) {
        Haulix.haul({ path: target }, taskId, 'GET', baseUrl + '/' + name, {}, null, function (error, type, data) {
            console.log('transfer: ' + taskId + ' callback ' + JSON.stringify([error, type, data]));
            resolve(!error);
        });
    });
}

// Runs `jobs` (functions returning promises) in order, `width` at a time.
async function inPool(jobs, width) {
    let next = 0;
    async function worker() {
        while (next < jobs.length)
            await jobs[next++]();
    }
    const workers = [];
    for (let i = 0; i < Math.min(width, jobs.length); ++i)
        workers.push(worker());
    await Promise.all(workers);
}

async function downloadEdition(readerTag, local, baseUrl) {
    const publication = editionWithoutFiles(local);
    const folder = Haulix.DocumentDir + '/edition';
    logTransferEvents();
    // Previews first, then pages; each list in page order, the front page first.
    const files = [];
    for (const key of ['imagePath', 'pdfPath']) {
        local.pages.forEach(function (page, index) {
            if (typeof page[key] === 'string')
                files.push({ index: index, key: key, name: fileName(page[key]) });
        });
    }
    await inPool(files.map(function (file) {
        return async function () {
            const target = folder + '/' + file.name;
            if (await download(baseUrl, file.name, target)) {
                publication.pages[file.index][file.key] = target;
                UIManager.updateView(readerTag, { publication: Object.assign({}, publication) });
            }
        };
    }), 4);
    console.log('transfer: edition ' + publication.id + ' complete, ' + files.length + ' files');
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

// Haulix's callback methods as promises of the callback's arguments.
function withCallback(method) {
    const args = Array.prototype.slice.call(arguments, 1);
    return new Promise(function (resolve) {
        Haulix[method].apply(Haulix, args.concat([function () { resolve(Array.prototype.slice.call(arguments)); }]));
    });
}

// A read stream's text, gathered from its device events until "end" (always the last).
function streamText(path, streamId) {
    return new Promise(function (resolve, reject) {
        let text = '';
        let failure = null;
        const subscription = DeviceEvents.addListener(streamId, function (body) {
            if (body.event === 'data') {
                text += body.detail;
            } else if (body.event === 'error') {
                failure = failure || new Error(body.detail);
            } else if (body.event === 'end') {
                subscription.remove();
                if (failure)
                    reject(failure);
                else
                    resolve(text);
            }
        });
        Haulix.readStream(path, 'utf8', 0, 0, streamId);
    });
}

// The same lines on every run: what changes between runs (modification times) is not shown,
// and what a run leaves behind is made or replaced again.
async function workWithFiles(publication) {
    const documents = Haulix.DocumentDir;
    const notes = documents + '/notes';
    const log = notes + '/reading-log.txt';
    const frontPage = notes + '/front-page.pdf';
    const frontPageSource = 'bundle-assets://sample-edition/page-001.pdf';
    console.log('haulix: Documents folder ' + documents);

    const [notesExist] = await withCallback('exists', notes);
    if (!notesExist)
        await Haulix.mkdir(notes);
    console.log('haulix: notes folder ready at ' + notes);

    const text = 'edition ' + publication.id + ', ' + publication.pages.length + ' pages\n';
    const written = await Haulix.writeFile(log, 'utf8', text, false);
    console.log('haulix: wrote notes/reading-log.txt, ' + written + ' bytes');

    const [pdfExists] = await withCallback('exists', frontPage);
    if (pdfExists)
        await withCallback('unlink', frontPage);
    const [copyError] = await withCallback('cp', frontPageSource, frontPage);
    if (copyError)
        throw new Error('copy failed: ' + copyError);
    console.log('haulix: copied ' + frontPageSource + ' to notes/front-page.pdf');

    const names = await Haulix.ls(notes);
    console.log('haulix: notes holds ' + names.slice().sort().join(', '));

    console.log('haulix: sha256 notes/reading-log.txt ' + await Haulix.hash(log, 'sha256'));
    console.log('haulix: sha256 notes/front-page.pdf ' + await Haulix.hash(frontPage, 'sha256'));

    const [statError, record] = await withCallback('stat', frontPage);
    if (statError)
        throw new Error('stat failed: ' + statError);
    console.log('haulix: notes/front-page.pdf is a ' + record.type + ' of ' + record.size + ' bytes');

    const streamed = await streamText(log, 'sample-reading-log');
    console.log('haulix: streamed notes/reading-log.txt: ' + streamed.trim());
}

function start(rootTag) {
    editionServer().then(function (baseUrl) {
        const local = sampleEdition();
        if (!baseUrl) {
            showReader(rootTag, local);
            return;
        }
        console.log('edition server: ' + baseUrl);
        const reader = showReader(rootTag, editionWithoutFiles(local));
        downloadEdition(reader, local, baseUrl).catch(function (error) {
            console.log('transfer: failed: ' + error.message);
        });
    });
    startEngagement().catch(function (error) {
        console.log('qo: failed: ' + error.message);
    });
    withBackgroundTime(function () { console.log('saving the reading position'); });
    requestAutomaticDownload();
}

// ---- Plist: the reading position in "reading-state.plist" (home's Documents) ---------
// At start: "plist: resuming at page N" from the file's "lastPage", or the file is created
// when the read finds none. Every active-page change stores the page as "lastPage". Updates
// wait for the start-up read, one after another. The file lives in the home, so that each
// home keeps its own position: the module reads it by its full path, and the bundle writes
// it (the module's own writes go to the bundle folder, which every home shares).
const Plist = NativeModules.Plist;
const READING_STATE = Haulix.DocumentDir + '/reading-state.plist';

function readingStateFailed(error) {
    console.log('plist: failed: ' + (error.code ? error.code + ' ' : '') + error.message);
}

// The reading state as an XML property list: a dictionary with "lastPage" when a page is given.
function writeReadingState(page) {
    const entries = typeof page === 'number' ? '\t<key>lastPage</key>\n\t<integer>' + page + '</integer>\n' : '';
    const text = '<?xml version="1.0" encoding="UTF-8"?>\n'
        + '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
        + '<plist version="1.0">\n' + (entries ? '<dict>\n' + entries + '</dict>\n' : '<dict/>\n') + '</plist>\n';
    return Haulix.writeFile(READING_STATE, 'utf8', text, false);
}

let readingState = Plist.getDataFromPlistPath(READING_STATE, 'lastPage').then(function (reply) {
    console.log('plist: resuming at page ' + reply.Value);
}, function (error) {
    if (error.code === "key Doesn't exist") {
        console.log('plist: reading-state.plist holds no page yet');
        return;
    }
    if (error.code !== "plist Doesn't exist")
        return readingStateFailed(error);
    return writeReadingState(null).then(function () {
        console.log('plist: created ' + READING_STATE);
    }, readingStateFailed);
});

function rememberPage(body) {
    const ids = body && body.publicationPageIds;
    if (!Array.isArray(ids) || ids.length === 0 || typeof ids[0] !== 'number')
        return;
    readingState = readingState.then(function () {
        return writeReadingState(ids[0]);
    }).then(function () {
        console.log('plist: lastPage ' + ids[0]);
    }, readingStateFailed);
}

// The reader's event handlers also store the active page.
const eventLoggersWithoutReadingState = eventLoggers;
eventLoggers = function () {
    const handlers = eventLoggersWithoutReadingState();
    const logActivePage = handlers.onActivePageChanged;
    handlers.onActivePageChanged = function (body) {
        logActivePage(body);
        rememberPage(body);
    };
    return handlers;
};
// ---- end of Plist -------------------------------------------------------------------------

logBuildConfiguration();
workWithFiles(sampleEdition()).catch(function (error) {
    console.log('haulix: failed: ' + (error.code ? error.code + ' ' : '') + error.message);
});
AppRegistry.registerComponent('nuvarelAppV4', start);

// ---- Consent (NuvarelRnSourcepointWrapper) ----------------------------------------------
// Sets the consent manager up, shows the consent message over the reader (nothing is shown
// once a consent is stored in the home: it is reported at once) and logs the vendor grants,
// one "consent: ..." line a step.
const Consent = NativeModules.NuvarelRnSourcepointWrapper;

function logConsentGrants(when) {
    Consent.getAllVendorGrants().then(function (grants) {
        console.log('consent: grants ' + when + ' ' + grants);
    }, function (error) {
        console.log('consent: grants failed: ' + error.code + ' ' + error.message);
    });
}

function askForConsent() {
    Consent.initializeConsentManager(1234, 'nuvarel.example');
    logConsentGrants('at start');
    Consent.loadMessage(function () {
        console.log('consent: message failed');
    }, function () {
        console.log('consent: ready');
        logConsentGrants('now');
    });
}

if (Consent)
    askForConsent();
// ---- end of Consent -----------------------------------------------------------------------

// --- Audience measurement (AtInternet) ---------------------------------------------------
// Every event of the module is logged ("atinternet: NAME BODY"); the reader's active pages
// each send a screen hit, its taps a touch. With scripts/run.sh the hits go to
// scripts/collector.py, which prints a line per hit at the end of the run.
const AtInternet = NativeModules.AtInternet;
const AUDIENCE_EVENTS = ['trackerNeedsFirstLaunchApproval', 'buildDidEnd', 'sendDidEnd', 'didCallPartner',
    'warningDidOccur', 'saveDidEnd', 'errorDidOccur'];

function startAudience() {
    if (!AtInternet)
        return;
    for (const name of AUDIENCE_EVENTS)
        AtInternet.addListener(name, function (body) { console.log('atinternet: ' + name + ' ' + JSON.stringify(body)); });
    AtInternet.enableListeners()
        .then(function () { return AtInternet.setConfigString('site', '610001'); })
        .then(function () { return AtInternet.setProp('device', 'pad', true); })
        .then(function () { return AtInternet.getPrivacyVisitorMode(); })
        .then(function (mode) { console.log('atinternet: privacy mode ' + mode); })
        .catch(function (error) { console.log('atinternet: failed: ' + error.message); });
}

function measureReaderEvent(name, body) {
    if (!AtInternet)
        return;
    if (name === 'onActivePageChanged') {
        for (const id of body.publicationPageIds || [])
            AtInternet.screen({ name: 'page ' + id, chapter1: 'edition' }).catch(function (error) {
                console.log('atinternet: screen failed: ' + error.message);
            });
    } else if (name === 'onClick') {
        AtInternet.touch({ name: 'page tap', chapter1: 'reader' }).catch(function (error) {
            console.log('atinternet: touch failed: ' + error.message);
        });
    }
}

startAudience();
// --- end of audience measurement ----------------------------------------------------------
