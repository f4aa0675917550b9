// A real OpenID provider on a loopback port for the sign-in tests (oauth2-mock-server).
// Prints one JSON line: the issuer and bearer tokens of every kind the tests need. Each line it
// then reads on stdin adds a signing key the service has not seen yet and prints a token signed
// with it ({"token"}); a line "withdraw" first takes the RS256 key of the first line's tokens out
// of the published key set. Ends when stdin closes.
import { OAuth2Server } from 'oauth2-mock-server';
import readline from 'node:readline';

const clientId = process.argv[2] || 'bot-client';
const sub = process.argv[3] || 'alice';
const server = new OAuth2Server();
await server.issuer.keys.generate('RS256');
const rsKid = server.issuer.keys.toJSON()[0].kid;
await server.issuer.keys.generate('ES256');
const esKid = server.issuer.keys.toJSON().find((k) => k.kid !== rsKid).kid;

const user = (payload) => {
  payload.sub = sub;
  payload.email = sub + '@example.com';
  payload.name = 'Alice Example';
  payload.plan = 'pro';
  payload.is_admin = false;
};
// Every token the provider issues in a login belongs to the test user.
server.service.on('beforeTokenSigning', (token) => user(token.payload));

await server.start(0, '127.0.0.1');

const build = (kid, transform, expiresIn) =>
  server.issuer.buildToken({ kid, expiresIn, scopesOrTransform: (header, payload) => {
    user(payload);
    payload.aud = clientId;
    if (transform) transform(header, payload);
  } });

const rs = await build(rsKid);
const [h, p, s] = rs.split('.');
const forged = Buffer.from(JSON.stringify({ ...JSON.parse(Buffer.from(p, 'base64url')), sub: 'mallory' })).toString('base64url');
const none = Buffer.from(JSON.stringify({ alg: 'none', kid: rsKid })).toString('base64url') + '.' + p + '.';

console.log(JSON.stringify({
  issuer: server.issuer.url,
  tokens: {
    rs256: rs,
    es256: await build(esKid),
    azp_only: await build(rsKid, (hd, pl) => { pl.aud = 'someone-else'; pl.azp = clientId; }),
    aud_list: await build(rsKid, (hd, pl) => { pl.aud = ['api', clientId]; }),
    wrong_audience: await build(rsKid, (hd, pl) => { pl.aud = 'someone-else'; }),
    wrong_issuer: await build(rsKid, (hd, pl) => { pl.iss = 'http://127.0.0.1:1'; }),
    expired: await build(rsKid, null, -3600),
    no_sub: await build(rsKid, (hd, pl) => { delete pl.sub; }),
    wrong_signature: h + '.' + forged + '.' + s,
    alg_none: none,
  },
}));

// The store has no removal: the published set leaves withdrawn keys out.
const withdrawn = new Set();
const publish = server.issuer.keys.toJSON.bind(server.issuer.keys);
server.issuer.keys.toJSON = (...args) => publish(...args).filter((k) => !withdrawn.has(k.kid));

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', async (line) => {
  if (line.trim() === 'withdraw') withdrawn.add(rsKid);
  const key = await server.issuer.keys.generate('RS256');
  console.log(JSON.stringify({ token: await build(key.kid) }));
});
lines.on('close', async () => {
  await server.stop();
  process.exit(0);
});
