// An independent TUF client (tuf-js) reads a feed: from the root in
// metadataDir/root.json, refresh, then download each named target into
// targetDir. Prints "NAME board B version V" for each, from its custom.
// Usage: node read_feed.js FEED_URL METADATA_DIR TARGET_DIR NAME...
'use strict';
const { Updater } = require('tuf-js');

async function main() {
  const [url, metadataDir, targetDir, ...names] = process.argv.slice(2);
  const updater = new Updater({
    metadataBaseUrl: `${url}/metadata`,
    targetBaseUrl: `${url}/targets`,
    metadataDir,
    targetDir,
  });
  await updater.refresh();
  for (const name of names) {
    const info = await updater.getTargetInfo(name);
    if (!info) throw new Error(`${name}: not in the feed`);
    await updater.downloadTarget(info, `${targetDir}/${name}`);
    console.log(`${name} board ${info.custom.board} version ${info.custom.version}`);
  }
}

main().catch((error) => {
  console.error(`read_feed: ${error.message}`);
  process.exit(1);
});
