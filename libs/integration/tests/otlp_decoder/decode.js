// Decodes an OTLP ExportMetricsServiceRequest (protobuf bytes on standard input) with the
// OpenTelemetry JS protobuf root and prints it as JSON; 64-bit numbers as decimal texts.
'use strict';
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');

const Request = root.opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceRequest;
const chunks = [];
process.stdin.on('data', (chunk) => chunks.push(chunk));
process.stdin.on('end', () => {
  const message = Request.decode(Buffer.concat(chunks));
  const object = Request.toObject(message, { longs: String, defaults: false, oneofs: true });
  process.stdout.write(JSON.stringify(object, null, 2) + '\n');
});
