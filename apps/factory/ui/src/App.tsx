// The application: the frame around the work tabs (src/frame/). The providers come from main.tsx.
export { App, type AppProps } from './frame/Frame';
