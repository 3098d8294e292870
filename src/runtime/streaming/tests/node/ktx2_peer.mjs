// Writes and reads KTX2 containers with an independent implementation of the container
// format, so that the tests can check that our reader reads what it writes, and that the
// containers our tests build are what it reads.
//
// Usage: node ktx2_peer.mjs <jobs.json>
// jobs.json holds a list of jobs, each one of
//   {"op": "write", "vkFormat": f, "width": w, "height": h, "supercompression": s,
//    "levels": [{"input": path, "uncompressed": n}, ...], "output": path}
//   {"op": "read", "input": path, "output": path}   (writes a JSON summary)
import fs from 'node:fs';
import { createDefaultContainer, read, write } from 'ktx-parse';

const jobs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
for (const job of jobs) {
  if (job.op === 'write') {
    const container = createDefaultContainer();
    container.vkFormat = job.vkFormat;
    container.typeSize = 1;
    container.pixelWidth = job.width;
    container.pixelHeight = job.height;
    container.supercompressionScheme = job.supercompression;
    container.levelCount = job.levels.length;
    container.keyValue = { KTXwriter: 'vesk-ktx2-peer', KTXorientation: 'rd' };
    container.levels = job.levels.map((level) => ({
      levelData: new Uint8Array(fs.readFileSync(level.input)),
      uncompressedByteLength: level.uncompressed,
    }));
    fs.writeFileSync(job.output, write(container, { keepWriter: true }));
  } else if (job.op === 'read') {
    const c = read(new Uint8Array(fs.readFileSync(job.input)));
    fs.writeFileSync(job.output, JSON.stringify({
      vkFormat: c.vkFormat, width: c.pixelWidth, height: c.pixelHeight, faceCount: c.faceCount,
      supercompression: c.supercompressionScheme,
      levels: c.levels.map((l) => ({ bytes: l.levelData.byteLength, uncompressed: l.uncompressedByteLength })),
    }));
  } else {
    throw new Error(`unknown op ${job.op}`);
  }
}
