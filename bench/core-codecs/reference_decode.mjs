// Times the reference decoder (the meshoptimizer npm package) on a vertex stream and an
// index stream, inside one Node process so start-up is not counted.
//
// Usage: node reference_decode.mjs <package dir> <vertex stream> <vertex count> <stride>
//                                  <index stream> <index count> <iterations>
// Prints one JSON object: {"seconds_per_iteration": s, "vertex_bytes": n, "checksum": c}.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [dir, vertexPath, vertexCountText, strideText, indexPath, indexCountText, iterationsText] = process.argv.slice(2);
const { MeshoptDecoder } = await import(pathToFileURL(path.join(dir, 'node_modules', 'meshoptimizer', 'meshopt_decoder.mjs')).href);
await MeshoptDecoder.ready;

const asBytes = (b) => new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
const vertexStream = asBytes(fs.readFileSync(vertexPath));
const indexStream = asBytes(fs.readFileSync(indexPath));
const vertexCount = Number(vertexCountText);
const stride = Number(strideText);
const indexCount = Number(indexCountText);
const iterations = Number(iterationsText);

const vertices = new Uint8Array(vertexCount * stride);
const indices = new Uint8Array(indexCount * 4);
let checksum = 0;
const start = process.hrtime.bigint();
for (let i = 0; i < iterations; ++i) {
  MeshoptDecoder.decodeVertexBuffer(vertices, vertexCount, stride, vertexStream);
  MeshoptDecoder.decodeIndexBuffer(indices, indexCount, 4, indexStream);
  checksum = (checksum + vertices[i % vertices.length] + indices[i % indices.length]) | 0;
}
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(JSON.stringify({ seconds_per_iteration: seconds / iterations, vertex_bytes: vertices.length, checksum }));
