// Runs the reference vertex and index codecs over files, so the tests can check that our
// streams decode with it and that its streams decode with ours.
//
// Usage: node codec_peer.mjs <jobs.json>
// jobs.json holds a list of jobs, each one of
//   {"op": "decode-vertex", "count": n, "size": s, "input": path, "output": path}
//   {"op": "encode-vertex", "count": n, "size": s, "level": l, "version": v, "input": path, "output": path}
//   {"op": "decode-index", "count": n, "input": path, "output": path}          (32-bit indices)
//   {"op": "decode-index-sequence", "count": n, "input": path, "output": path}
// A decode that the reference rejects writes no output file and records the error in
// <jobs.json>.errors.json; the process still exits 0 so that rejections can be tested.
import fs from 'node:fs';
import { MeshoptDecoder, MeshoptEncoder } from 'meshoptimizer';

await MeshoptDecoder.ready;
await MeshoptEncoder.ready;

const jobsPath = process.argv[2];
const jobs = JSON.parse(fs.readFileSync(jobsPath, 'utf8'));
const errors = {};

const asBytes = (buffer) => new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);

for (const [index, job] of jobs.entries()) {
  const input = asBytes(fs.readFileSync(job.input));
  try {
    let output;
    switch (job.op) {
      case 'decode-vertex':
        output = new Uint8Array(job.count * job.size);
        MeshoptDecoder.decodeVertexBuffer(output, job.count, job.size, input);
        break;
      case 'encode-vertex':
        output = MeshoptEncoder.encodeVertexBufferLevel(input, job.count, job.size, job.level, job.version);
        break;
      case 'decode-index':
        output = new Uint8Array(job.count * 4);
        MeshoptDecoder.decodeIndexBuffer(output, job.count, 4, input);
        break;
      case 'decode-index-sequence':
        output = new Uint8Array(job.count * 4);
        MeshoptDecoder.decodeIndexSequence(output, job.count, 4, input);
        break;
      default:
        throw new Error(`unknown op ${job.op}`);
    }
    fs.writeFileSync(job.output, output);
  } catch (error) {
    errors[index] = String(error && error.message ? error.message : error);
  }
}

fs.writeFileSync(`${jobsPath}.errors.json`, JSON.stringify(errors));
