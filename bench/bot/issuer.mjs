// An OpenID provider on a loopback port for the benchmarks (oauth2-mock-server): prints one JSON
// line, {"issuer", "token"}, the token a bearer JWT for `sub` with audience `client id`, valid for
// a day. Runs until it is killed.
import { OAuth2Server } from 'oauth2-mock-server';

const clientId = process.argv[2] || 'bot-bench';
const sub = process.argv[3] || 'bench-user';
const server = new OAuth2Server();
const key = await server.issuer.keys.generate('RS256');
await server.start(0, '127.0.0.1');
// The address it really listens on: "localhost" may resolve to ::1 first.
server.issuer.url = `http://127.0.0.1:${server.address().port}`;
const token = await server.issuer.buildToken({
  kid: key.kid,
  expiresIn: 24 * 3600,
  scopesOrTransform: (header, payload) => {
    payload.sub = sub;
    payload.aud = clientId;
  },
});
console.log(JSON.stringify({ issuer: server.issuer.url, token }));
// Keeps running on the server's listener until killed.
